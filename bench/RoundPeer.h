// The driver's side of a helper process that runs rounds on request
// (RoundCommands.h: ots-vesk-bench-transfer, ots-vesk-bench-transfer-client):
// started, waited for until it says "ready", asked for one round at a
// time, and stopped. The process's pid is known to the RunWatcher while it
// runs.
//
// Owns the process. Main thread only.
#ifndef ZV_BENCH_ROUND_PEER_H
#define ZV_BENCH_ROUND_PEER_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ZV_BenchDriver {

class RoundPeer {
 public:
  // Starts `program` with `args`, its standard error to `stderr_path`, and
  // reads its lines until "ready" (at most `ready_within`); the lines
  // before it are kept (before_ready()). Throws std::runtime_error, with
  // the end of its standard error, when it does not get ready (the
  // process is then killed).
  RoundPeer(const std::string& program, const std::vector<std::string>& args,
            const std::string& stderr_path,
            std::chrono::milliseconds ready_within = std::chrono::seconds(60));
  // quit(), then kills the process if it still runs.
  ~RoundPeer();
  RoundPeer(const RoundPeer&) = delete;
  RoundPeer& operator=(const RoundPeer&) = delete;

  // The lines printed before "ready", and the text after "PREFIX" of the
  // first of them that starts with it ("" if none).
  const std::vector<std::string>& before_ready() const { return m_before; }
  std::string value_of(const std::string& prefix) const;

  // One round on `threads` threads for `seconds`: its tx/s. Throws
  // std::runtime_error when the process fails or does not answer within
  // `seconds` + 60 s.
  double run(int threads, double seconds);
  // Sends `command` and returns its one-line answer (a "result" line).
  // Throws std::runtime_error on an "error" line, none within `limit`, or a
  // process that is gone, with the end of the process's standard error.
  std::string ask(const std::string& command, std::chrono::milliseconds limit);

  // "quit" and a wait of at most 10 s for its end; whether it ended with
  // status 0. Idempotent.
  bool quit();
  // SIGKILL, as a crash.
  void crash();

 private:
  void finish();
  std::string errors() const;  // the end of its standard error, on one line

  std::string m_stderr_path;
  std::unique_ptr<ZV_Test::ChildProcess> m_process;
  std::vector<std::string> m_before;
  bool m_ended = false;
};

}  // namespace ZV_BenchDriver

#endif
