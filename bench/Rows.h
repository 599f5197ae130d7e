// The report rows of the two kinds of measurement: an interleaved pair of
// operations (mean times) and a pair of rates (operations per second).
#ifndef ZV_BENCH_ROWS_H
#define ZV_BENCH_ROWS_H

#include <string>

#include "bench/Interleaved.h"
#include "bench/Report.h"
#include "bench/ThreadRunner.h"

namespace ZV_BenchDriver {

// A row named `name` with `r`'s mean times ("12.3 us" followed by
// `value_suffix` and `baseline_suffix`, such as "/tx"), ratio and spread;
// the caller adds target and note.
Row pair_row(std::string name, const PairResult& r, const std::string& value_suffix = "",
             const std::string& baseline_suffix = "");

// A row named `name` with `r`'s rates ("1234 " followed by `value_unit`
// and `baseline_unit`, such as "tx/s"), ratio and spread.
Row rate_row(std::string name, const RateResult& r, const std::string& value_unit,
             const std::string& baseline_unit);

}  // namespace ZV_BenchDriver

#endif
