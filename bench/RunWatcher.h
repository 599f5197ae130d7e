// The processes the driver started, and the watcher that kills them by
// their pids and ends the driver on SIGINT, SIGTERM or the run's time limit.
#ifndef ZV_BENCH_RUN_WATCHER_H
#define ZV_BENCH_RUN_WATCHER_H

#include <sys/types.h>

namespace ZV_BenchDriver {

// Records `pid` as a running child, to be killed on every way out (at most
// 8 at a time; more are not recorded). Lock-free: any thread, even while
// the watcher runs.
void remember_child(pid_t pid);

// Forgets `pid` (it has been stopped, or its owner stops it). Lock-free.
void forget_child(pid_t pid);

// Starts the watcher thread (detached, runs until the process ends). After
// `max_seconds` it prints a line on standard error, kills the recorded
// children with SIGKILL and exits with status 3; on SIGINT or SIGTERM it
// does the same with status 128 + signal. It takes no locks, so it can end
// the process whatever the other threads hold. Call once, after main has
// blocked the stop signals (ZV_StopSignals::block) before any thread
// existed.
void start_watcher(long max_seconds);

}  // namespace ZV_BenchDriver

#endif
