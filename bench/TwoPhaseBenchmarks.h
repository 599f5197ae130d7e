// The benchmark of two-phase commit in one process with the service:
// ots-vesk-bench-2pc, started by the driver, runs an ORB with the mode on
// (its decision log in a fresh folder, removed afterwards) and colocated
// participants, and measures the same transaction with one resource, which
// completes in one phase, in alternating rounds. Adds its rows to
// ctx.report and throws on what did not work; main thread only.
#ifndef ZV_BENCH_TWO_PHASE_BENCHMARKS_H
#define ZV_BENCH_TWO_PHASE_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// Transactions/s with two and with four resources committed in two phases
// (a decision forced and ended per transaction), against one resource
// committed in one phase, on one thread, in alternating rounds; then the
// decision log's forced writes per committed two-phase transaction on 1, 8
// and 32 threads (target <= 1), and for one-phase, read-only and rolled-back
// transactions (target 0).
void bench_two_phase(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
