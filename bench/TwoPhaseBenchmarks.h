// The benchmark of two-phase commit in the driver's own process: a logical
// ORB of the driver with the mode on (its decision log in a fresh folder
// under /tmp, removed afterwards), participants colocated, against the
// same transaction's one-phase cost in the driver's ORB. Adds its rows to
// ctx.report and throws on what did not work; main thread only.
#ifndef ZV_BENCH_TWO_PHASE_BENCHMARKS_H
#define ZV_BENCH_TWO_PHASE_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// Transactions/s with two and with four resources committed in two phases
// (a decision forced and ended per transaction), against one resource
// committed in one phase, on one thread, in alternating rounds.
void bench_two_phase(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
