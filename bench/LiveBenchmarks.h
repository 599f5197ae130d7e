// The benchmarks of services that hold many live transactions: create +
// commit among them, the memory they take, and a burst within one tick.
// Each adds its rows to ctx.report and throws on what did not work; main
// thread only.
#ifndef ZV_BENCH_LIVE_BENCHMARKS_H
#define ZV_BENCH_LIVE_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// create + commit with each --live level of live transactions in one
// service, against the same in a service with none.
void bench_live(Context& ctx);

// The same with a shorter time-out than the live transactions'.
void bench_live_short(Context& ctx);

// create + commit when the live transactions were all made within the
// current time-out tick.
void bench_live_burst(Context& ctx);

// The live service's VmRSS per live transaction at each level.
void bench_memory(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
