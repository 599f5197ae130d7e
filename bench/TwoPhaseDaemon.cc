/*
 * Runs one daemon process and gives out its factory IOR and start times. The constructor spawns
 * it, registers its pid and reads its output up to the IOR line. Each way to end it, whether
 * crash(), stop(), the destructor or a failed start, kills first and calls finish() after, so the
 * pid stays registered for as long as the process may live.
 */
#include "bench/TwoPhaseDaemon.h"

#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/ChildResults.h"
#include "bench/RunWatcher.h"

namespace ZV_BenchDriver {

TwoPhaseDaemon::TwoPhaseDaemon(const BenchOptions& o, const std::string& log_dir, int port,
                               const std::string& stderr_path,
                               const std::vector<std::string>& extra_args)
    : m_stderr_path(stderr_path) {
  std::vector<std::string> args{"--two-phase", "--log", log_dir, "--node", "bench-" + std::to_string(::getpid()), "--endpoint",
                                "giop:tcp:127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const std::string program = sibling_program(o, "ots-vesk-server");
  // Taken before the spawn, so that times measured from it include the process's creation.
  m_started = Clock::now();
  // The daemon has no time limit of its own: it stops (gracefully) when
  // the driver's main thread goes, however it goes.
  m_process = std::make_unique<ZV_Test::ChildProcess>(program, args, stderr_path,
                                                      ZV_Test::FileLimit{}, SIGTERM);
  remember_child(m_process->pid());
  // The destructor does not run when a constructor throws, so a failed start has to kill the
  // process and forget its pid here.
  try {
    const auto deadline = m_started + std::chrono::seconds(30);
    while (m_factory_ior.empty()) {
      // One deadline covers all lines: if the first comes after 12 s, the next has 18 s left.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const std::optional<std::string> line = m_process->read_line(left);
      if (!line) {
        throw std::runtime_error(program + " did not start (its errors: " + stderr_path + ")");
      }
      // "ready" has to come before the IOR, because the IOR ends the loop; in the other order
      // m_ready stays unset and the check below throws.
      if (*line == "ready") m_ready = Clock::now();
      if (line->rfind("ior: ", 0) == 0) m_factory_ior = line->substr(5);
    }
    if (m_ready == Clock::time_point()) throw std::runtime_error(program + " said no ready");
  } catch (...) {
    m_process->kill();
    finish();
    throw;
  }
}

TwoPhaseDaemon::~TwoPhaseDaemon() {
  // Also runs after crash() or stop(), so the kill and the forgetting must bear being repeated.
  m_process->kill();
  finish();
}

void TwoPhaseDaemon::crash() {
  m_process->kill();
  finish();
}

void TwoPhaseDaemon::stop() {
  m_process->signal(SIGTERM);
  const std::optional<int> status = m_process->wait(std::chrono::seconds(30));
  // Ends a daemon that outlasted the 30 s; the status was taken before, so this kill does not
  // alter the verdict.
  m_process->kill();
  finish();
  if (status != 0) {
    throw std::runtime_error("ots-vesk-server did not stop well (" +
                             (status ? "status " + std::to_string(*status)
                                     : std::string("still running after 30 s")) +
                             "; its errors: " + m_stderr_path + ")");
  }
}

void TwoPhaseDaemon::finish() { forget_child(m_process->pid()); }

}  // namespace ZV_BenchDriver
