// The clock of the benchmark, and the operations it times.
#ifndef ZV_BENCH_TIMING_H
#define ZV_BENCH_TIMING_H

#include <chrono>
#include <functional>

namespace ZV_BenchDriver {

using Clock = std::chrono::steady_clock;

// An operation that is measured, run on the calling thread.
using Op = std::function<void()>;
// An operation run on one of several client threads; `thread` (0 ..
// threads - 1) picks the thread's own participants.
using ThreadOp = std::function<void(int thread)>;

// Seconds from `start` to now. Any thread, no lock.
double seconds_since(Clock::time_point start);

// Runs `op` `n` times in a row on the calling thread and returns the
// seconds it took. An exception of `op` passes through. No lock.
double time_ops(int n, const Op& op);

}  // namespace ZV_BenchDriver

#endif
