/*
 * Drives a helper process through its standard input and output, one line per command and one per
 * answer. The constructor starts it and collects its lines until "ready"; ask() then does one
 * exchange, and run() wraps that for a timed round. Every ending goes through finish(), and
 * m_ended makes later calls of it do nothing and makes ask() throw.
 */
#include "bench/RoundPeer.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "bench/RunWatcher.h"
#include "bench/Timing.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

RoundPeer::RoundPeer(const std::string& program, const std::vector<std::string>& args,
                     const std::string& stderr_path, std::chrono::milliseconds ready_within)
    : m_stderr_path(stderr_path) {
  m_process = std::make_unique<ZV_Test::ChildProcess>(program, args, stderr_path);
  remember_child(m_process->pid());
  // One deadline for the whole start, not per line: with 60 s allowed and a line after 20 s, the
  // next read gets 40 s.
  const Clock::time_point deadline = Clock::now() + ready_within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<std::string> line =
        left.count() > 0 ? m_process->read_line(left) : std::nullopt;
    if (!line) {
      const std::string why = errors();
      // The destructor does not run when a constructor throws, so the process is killed and its
      // pid forgotten here.
      crash();
      throw std::runtime_error(program + " did not start: " + why);
    }
    if (*line == "ready") break;
    m_before.push_back(*line);
  }
}

RoundPeer::~RoundPeer() {
  quit();
  finish();
}

std::string RoundPeer::value_of(const std::string& prefix) const {
  for (const std::string& line : m_before) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

std::string RoundPeer::errors() const {
  std::string text = ZV_Test::read_file(m_stderr_path);
  if (text.size() > 300) text = "..." + text.substr(text.size() - 300);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

std::string RoundPeer::ask(const std::string& command, std::chrono::milliseconds limit) {
  if (m_ended || !m_process->write_line(command)) {
    throw std::runtime_error("helper process gone: " + errors());
  }
  const std::optional<std::string> line = m_process->read_line(limit);
  if (!line) throw std::runtime_error("no answer to \"" + command + "\": " + errors());
  if (line->rfind("result ", 0) != 0) {
    throw std::runtime_error("\"" + command + "\": " + *line + " (its errors: " + errors() + ")");
  }
  return *line;
}

double RoundPeer::run(int threads, double seconds) {
  char command[64];
  std::snprintf(command, sizeof command, "run %d %.3f", threads, seconds);
  // The limit is the round's length plus a minute, so 2.5 s gives 62500 ms.
  const std::string line =
      ask(command, std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 60000));
  const std::size_t at = line.find("tx_per_s=");
  if (at == std::string::npos) throw std::runtime_error("round answered: " + line);
  // 9 is the length of "tx_per_s="; strtod stops at the first character that is not part of the
  // number.
  return std::strtod(line.c_str() + at + 9, nullptr);
}

bool RoundPeer::quit() {
  if (m_ended) return false;
  m_process->write_line("quit");
  m_process->close_stdin();
  const std::optional<int> status = m_process->wait(std::chrono::seconds(10));
  finish();
  // An empty status, when the wait gave none, compares unequal to 0 and so returns false.
  return status == 0;
}

void RoundPeer::crash() { finish(); }

void RoundPeer::finish() {
  if (m_ended) return;
  // Killed before it is forgotten, so the watcher knows the pid for as long as the process may
  // run.
  m_process->kill();
  forget_child(m_process->pid());
  m_ended = true;
}

}  // namespace ZV_BenchDriver
