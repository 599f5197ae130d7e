// The benchmark of recovery after a crash: how long a restarted daemon
// (ots-vesk-server in two-phase mode, TwoPhaseDaemon.h) takes to finish the
// decisions to commit that its log holds without an end record.
//
// The decisions are made for real by the daemon: client threads commit
// transactions of two resources each (CommitCounters.h) whose commit is
// refused, as by participants the daemon cannot reach, until the daemon
// gives up its re-sends and leaves each decision in doubt; then the daemon
// is killed (SIGKILL) and started again on the same folder and port with
// the participants answering. The client threads and the participants are
// ots-vesk-bench-recovery (bench_recovery_main.cc), a process of the
// driver's per round; the driver runs the daemons, reads their log folder
// and asks the client process for its counts. Adds its row to ctx.report
// and throws on what did not work; main thread.
#ifndef ZV_BENCH_RECOVERY_BENCHMARKS_H
#define ZV_BENCH_RECOVERY_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// Seconds from the restarted daemon's ready line until every participant
// of every decision has its commit and every end record is on disk, against
// the seconds the same daemon (its run before the crash) takes to commit as
// many two-phase transactions live from the same client threads;
// options.recovery decisions, options.throughput_rounds rounds (one with
// --quick).
void bench_recovery(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
