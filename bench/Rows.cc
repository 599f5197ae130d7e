/*
 * Turns measurement results into report rows, formatting the figures as text and leaving `met`
 * unset, so a row stays out of the summary until the caller sets a verdict.
 */
#include "bench/Rows.h"

#include <utility>

namespace ZV_BenchDriver {

Row pair_row(std::string name, const PairResult& r, const std::string& value_suffix,
             const std::string& baseline_suffix) {
  Row row;
  row.name = std::move(name);
  row.value = fmt("%.1f us", r.value_us) + value_suffix;
  row.baseline = fmt("%.1f us", r.baseline_us) + baseline_suffix;
  // Stays a number, because the report formats it itself.
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  return row;
}

Row rate_row(std::string name, const RateResult& r, const std::string& value_unit,
             const std::string& baseline_unit) {
  Row row;
  row.name = std::move(name);
  row.value = fmt("%.0f ", r.rate) + value_unit;
  row.baseline = fmt("%.0f ", r.baseline_rate) + baseline_unit;
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  return row;
}

}  // namespace ZV_BenchDriver
