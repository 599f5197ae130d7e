/*
 * Measures elapsed time on a monotonic clock; the cost of calling through std::function is
 * included in `time_ops`.
 */
#include "bench/Timing.h"

namespace ZV_BenchDriver {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_ops(int n, const Op& op) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) op();
  return seconds_since(start);
}

}  // namespace ZV_BenchDriver
