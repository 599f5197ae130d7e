// Throughput: operations run on several client threads at once.
#ifndef ZV_BENCH_THREAD_RUNNER_H
#define ZV_BENCH_THREAD_RUNNER_H

#include "bench/Timing.h"

namespace ZV_BenchDriver {

// Runs `op` on `threads` new threads, started together; with `seconds` > 0
// for that long, else `total` operations shared out. Returns the operations
// done and sets `elapsed` (seconds from the start to the last thread's
// end). An exception on any thread stops them all and is rethrown as
// std::runtime_error with its description. `op` must be safe on several
// threads at once; the threads are joined before the return.
long run_threads(int threads, double seconds, long total, const ThreadOp& op, double& elapsed);

struct RateResult {
  double rate = 0;          // operations per second
  double baseline_rate = 0;
  double ratio = 0;         // rate / baseline_rate
  double lo = 0, hi = 0;
};

// `op` on `threads` threads against `baseline` on `baseline_threads`
// threads (by default as many): a short warm-up of each (at most 0.2 s),
// then `rounds` rounds of `seconds` each, alternating which side goes
// first. Calling thread starts and joins the threads.
RateResult measure_rates(int threads, double seconds, int rounds, const ThreadOp& op,
                         const ThreadOp& baseline, int baseline_threads = 0);

}  // namespace ZV_BenchDriver

#endif
