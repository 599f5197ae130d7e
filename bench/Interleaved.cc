/*
 * Times several operations in short alternating chunks and reduces them to means and ratios.
 * measure_interleaved stores its results in the order of ops, so pair() takes positions in that
 * list; measure_pair does both steps for two operations.
 */
#include "bench/Interleaved.h"

#include <algorithm>

namespace ZV_BenchDriver {

// The ratio comes from the overall means, while lo and hi bracket the ratios of single rounds;
// without rounds both stay at the overall ratio.
PairResult Interleaved::pair(std::size_t a, std::size_t b) const {
  PairResult p;
  p.value_us = mean_us[a];
  p.baseline_us = mean_us[b];
  p.ratio = mean_us[a] / mean_us[b];
  p.lo = p.hi = p.ratio;
  for (std::size_t r = 0; r < round_seconds.size(); ++r) {
    const double ratio = round_seconds[r][a] / round_seconds[r][b];
    p.lo = r == 0 ? ratio : std::min(p.lo, ratio);
    p.hi = r == 0 ? ratio : std::max(p.hi, ratio);
  }
  return p;
}

Interleaved measure_interleaved(const BenchOptions& o, int rounds, int iterations,
                                const std::vector<Op>& ops) {
  for (const Op& op : ops) time_ops(std::min(o.warmup, iterations), op);
  const std::size_t n = ops.size();
  // Must be positive, or the loop over `done` would never advance.
  const int chunk = std::min(o.chunk, iterations);
  Interleaved result;
  result.round_seconds.assign(static_cast<std::size_t>(rounds), std::vector<double>(n, 0.0));
  std::vector<double> total(n, 0.0);
  std::size_t first = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double>& t = result.round_seconds[static_cast<std::size_t>(r)];
    for (int done = 0; done < iterations; done += chunk) {
      // Shortens the last chunk so that the count comes out exact: 250 iterations in chunks of 100
      // run as 100, 100, 50.
      const int k = std::min(chunk, iterations - done);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = (first + j) % n;
        t[i] += time_ops(k, ops[i]);
      }
      first = (first + 1) % n;
    }
    for (std::size_t i = 0; i < n; ++i) total[i] += t[i];
  }
  const double count = static_cast<double>(rounds) * iterations;
  for (std::size_t i = 0; i < n; ++i) result.mean_us.push_back(total[i] / count * 1e6);
  return result;
}

PairResult measure_pair(const BenchOptions& o, int rounds, int iterations, const Op& op,
                        const Op& baseline) {
  return measure_interleaved(o, rounds, iterations, {op, baseline}).pair(0, 1);
}

}  // namespace ZV_BenchDriver
