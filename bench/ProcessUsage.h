// CPU time and context switches of a process, as the kernel reports them.
#ifndef ZV_BENCH_PROCESS_USAGE_H
#define ZV_BENCH_PROCESS_USAGE_H

#include <sys/types.h>

namespace ZV_BenchDriver {

// CPU time (user + system, all threads, in seconds) and context switches
// (voluntary + involuntary, summed over the live threads) of process `pid`.
struct ProcessUsage {
  double user_seconds = 0;
  double system_seconds = 0;
  long switches = 0;
  ProcessUsage operator-(const ProcessUsage& o) const {
    return {user_seconds - o.user_seconds, system_seconds - o.system_seconds, switches - o.switches};
  }
};

// The usage of process `pid` so far, from /proc/PID/stat (CPU time, which
// the kernel counts in clock ticks) and /proc/PID/task/*/status (switches
// of the threads alive now). Fields that cannot be read stay 0; throws
// std::filesystem::filesystem_error if /proc/PID/task cannot be listed.
// Any thread, no lock.
ProcessUsage process_usage(pid_t pid);

}  // namespace ZV_BenchDriver

#endif
