/*
 * Runs a test program with a pipe as its command input and reads its answers line by line.
 * expect() and calls() consume the same output, so a line is seen once, and both add "call: "
 * lines to m_calls, which keeps them in printed order however the two are mixed.
 */
#include "tests/support/FaultProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/support/ServerProcess.h"

namespace ZV_Test {

using std::chrono::milliseconds;
using std::chrono::seconds;

FaultProcess::FaultProcess(const std::string& name, std::vector<std::string> args,
                           const TempDir& dir)
    : m_stderr(dir.file(name + ".stderr")) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Only the read end loses close-on-exec. Were the write end inherited too, the child would hold
  // its own input open and never see it end.
  fcntl(fds[0], F_SETFD, 0);  // the child's end survives its exec
  args.push_back("--input-fd");
  args.push_back(std::to_string(fds[0]));
  m_process = std::make_unique<ChildProcess>(program_path(name), args, m_stderr);
  close(fds[0]);
  m_input = fds[1];
}

FaultProcess::~FaultProcess() { close_input(); }

std::string FaultProcess::expect(const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = m_process->read_line(std::max(left, milliseconds(1)));
    if (!line) throw std::runtime_error("no \"" + prefix + "\" line: " + read_file(m_stderr));
    if (line->rfind("call: ", 0) == 0) m_calls.push_back(line->substr(6));
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
}

void FaultProcess::send(const std::string& command) {
  const std::string line = command + "\n";
  // A failed ASSERT_EQ leaves send() only; the calling test runs on.
  ASSERT_EQ(write(m_input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void FaultProcess::close_input() {
  if (m_input >= 0) close(m_input);
  // Makes a repeated close harmless: the destructor closes again after calls() has done so.
  m_input = -1;
}

std::vector<std::string> FaultProcess::calls() {
  close_input();
  while (auto line = m_process->read_line(seconds(20))) {
    if (line->rfind("call: ", 0) == 0) m_calls.push_back(line->substr(6));
  }
  return m_calls;
}

}  // namespace ZV_Test
