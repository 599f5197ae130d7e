#include "tests/support/ServerProcess.h"

#include <stdexcept>

namespace ZV_Test {

std::string server_program() { return ZV_TEST_SERVER_PATH; }

std::string program_path(const std::string& name) { return std::string(ZV_TEST_BIN_DIR) + "/" + name; }

ServerProcess::ServerProcess(std::vector<std::string> args, bool verbose,
                             FileLimit files)
    : m_events(m_dir.file("events.jsonl")) {
  args.push_back("--event-log");
  args.push_back("jsonl:" + m_events.path());
  if (verbose) args.push_back("-v");
  m_process =
      std::make_unique<ChildProcess>(server_program(), args, m_dir.file("stderr.txt"), files);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_ior.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = m_process->read_line(left);
    if (!line) throw std::runtime_error("ots-vesk-server did not start: " + stderr_text());
    if (line->rfind("endpoint: ", 0) == 0) m_endpoints.push_back(line->substr(10));
    if (line->rfind("factory: ", 0) == 0) m_corbaloc = line->substr(9);
    if (line->rfind("http: ", 0) == 0) m_http = line->substr(6);
    if (line->rfind("ior: ", 0) == 0) m_ior = line->substr(5);
  }
}

std::string ServerProcess::stderr_text() const { return read_file(m_dir.file("stderr.txt")); }

std::optional<int> ServerProcess::stop(int signal, std::chrono::milliseconds timeout) {
  m_process->signal(signal);
  return m_process->wait(timeout);
}

}  // namespace ZV_Test
