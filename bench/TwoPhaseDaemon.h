// One run of the daemon, ots-vesk-server, in two-phase mode, started by the
// driver for the recovery row: its decision log in a folder of the
// driver's, on a fixed loopback port (so that a restart on the same folder
// and port is the same coordinator to the participants), its standard error
// to a file. Owns the process; the driver's RunWatcher knows its pid while
// it runs, and the daemon gets SIGTERM when the driver's main thread ends.
#ifndef ZV_BENCH_TWO_PHASE_DAEMON_H
#define ZV_BENCH_TWO_PHASE_DAEMON_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/Timing.h"
#include "tests/support/ChildProcess.h"

namespace ZV_BenchDriver {

class TwoPhaseDaemon {
 public:
  // Starts ots-vesk-server (beside o.service_program) with --two-phase
  // --log `log_dir` --node bench --endpoint giop:tcp:127.0.0.1:`port` and
  // o.orb_args and then `extra_args`, standard error to `stderr_path`, and reads its ready lines
  // (at most 30 s). Throws std::runtime_error when it does not start (the
  // process is then killed). Main thread only (its end is the daemon's
  // parent-death signal).
  TwoPhaseDaemon(const BenchOptions& o, const std::string& log_dir, int port,
                 const std::string& stderr_path, const std::vector<std::string>& extra_args = {});
  // Kills the process if it still runs and forgets its pid.
  ~TwoPhaseDaemon();
  TwoPhaseDaemon(const TwoPhaseDaemon&) = delete;
  TwoPhaseDaemon& operator=(const TwoPhaseDaemon&) = delete;

  // When the process was started, and when its "ready" line was read.
  Clock::time_point started_at() const { return m_started; }
  Clock::time_point ready_at() const { return m_ready; }

  // The factory's IOR, from the ready lines.
  const std::string& factory_ior() const { return m_factory_ior; }

  // SIGKILL, as a crash: nothing more reaches its log. Main thread.
  void crash();
  // SIGTERM, the graceful stop; waits at most 30 s. Throws
  // std::runtime_error when it does not end with status 0 (it is then
  // killed). Main thread.
  void stop();

 private:
  void finish();  // forgets the pid of the ended process

  std::string m_stderr_path;
  std::unique_ptr<ZV_Test::ChildProcess> m_process;
  Clock::time_point m_started;
  Clock::time_point m_ready;
  std::string m_factory_ior;
};

}  // namespace ZV_BenchDriver

#endif
