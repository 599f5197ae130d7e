// Latency: the mean times of operations measured in turns on the calling
// thread, so that a change of the machine's load weighs on all alike.
#ifndef ZV_BENCH_INTERLEAVED_H
#define ZV_BENCH_INTERLEAVED_H

#include <cstddef>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/Timing.h"

namespace ZV_BenchDriver {

struct PairResult {
  double value_us = 0;      // mean time of one operation
  double baseline_us = 0;   // mean time of one baseline operation
  double ratio = 0;         // value_us / baseline_us
  double lo = 0, hi = 0;    // range of the per-round ratios
};

// Mean times of several operations measured together: `rounds` rounds of
// `iterations` of each, taking turns every options.chunk operations (and
// rotating which one starts), so that a change of the machine's load
// during the run weighs on all alike. round_seconds[r][i] is the time of
// operation i in round r.
struct Interleaved {
  std::vector<double> mean_us;
  std::vector<std::vector<double>> round_seconds;

  // Operation `a` against operation `b`.
  PairResult pair(std::size_t a, std::size_t b) const;
};

// Runs min(o.warmup, iterations) of each operation first, then `rounds`
// rounds of `iterations` of each, switching every min(o.chunk, iterations)
// operations and rotating which one starts. An exception of an operation
// passes through. Calling thread; no lock.
Interleaved measure_interleaved(const BenchOptions& o, int rounds, int iterations,
                                const std::vector<Op>& ops);

// `op` against `baseline`, interleaved.
PairResult measure_pair(const BenchOptions& o, int rounds, int iterations, const Op& op,
                        const Op& baseline);

}  // namespace ZV_BenchDriver

#endif
