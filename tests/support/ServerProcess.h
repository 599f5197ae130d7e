// ZV_Test::ServerProcess: the real ots-vesk-server started for a test, with
// its events going to a JSON-lines file in a temporary directory.
#ifndef ZV_TESTS_SUPPORT_SERVER_PROCESS_H
#define ZV_TESTS_SUPPORT_SERVER_PROCESS_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/EventFile.h"
#include "tests/support/TempDir.h"

namespace ZV_Test {

// The daemon's path in the build tree.
std::string server_program();
// The path of another program of the build tree (bin/NAME).
std::string program_path(const std::string& name);

class ServerProcess {
 public:
  // Starts the daemon with `args` plus "--event-log jsonl:DIR/events.jsonl"
  // and, when `verbose`, "-v", under the open-file limit `files` (by
  // default the test's own). Waits for its ready lines; throws
  // std::runtime_error (with the daemon's standard error) when they do not
  // come within 20 s.
  explicit ServerProcess(std::vector<std::string> args = {}, bool verbose = true,
                         FileLimit files = {});

  const std::string& ior() const { return m_ior; }
  const std::string& corbaloc() const { return m_corbaloc; }
  const std::vector<std::string>& endpoints() const { return m_endpoints; }
  // The http: ready line's address (http://HOST:PORT/), "" without --http.
  const std::string& http() const { return m_http; }
  const EventFile& events() const { return m_events; }
  const TempDir& dir() const { return m_dir; }
  ChildProcess& process() { return *m_process; }
  // What the daemon wrote on standard error so far.
  std::string stderr_text() const;

  // Sends `signal` and waits for the exit status (nothing on time-out).
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir m_dir;
  EventFile m_events;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_ior, m_corbaloc, m_http;
  std::vector<std::string> m_endpoints;
};

}  // namespace ZV_Test

#endif
