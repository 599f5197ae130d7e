// The report on standard output: the header, one row per figure (printed
// as soon as it is added), and the summary of the rows with a target.
// Standard output is flushed after each call, so a run that is stopped
// keeps what it printed.
#ifndef ZV_BENCH_REPORT_H
#define ZV_BENCH_REPORT_H

#include <optional>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"

namespace ZV_BenchDriver {

// `x` printed with the printf format `format` (one double).
std::string fmt(const char* format, double x);

// "[lo, hi]" with three decimals: the range of the per-round ratios.
std::string spread_text(double lo, double hi);

// One row of the table: a figure, its baseline, their ratio, and the
// target the row is held to, if any.
struct Row {
  std::string name;
  std::string value;
  std::string baseline;     // "" when the row has none
  std::optional<double> ratio;
  std::string spread;       // range of the per-round ratios
  std::string target;       // "" when the row has none
  std::optional<bool> met;
  bool target_on_value = false;  // the target is on the value, not on the ratio
  std::string note;
};

// Used by the main thread only; no lock.
class Report {
 public:
  // The machine, the processes, the transport and the counts of `o`, then
  // the table's heading.
  void header(const BenchOptions& o);

  // A line "# text" before the rows of one benchmark.
  void section(const std::string& text);

  // Prints `row` (and its note on a line of its own) and keeps a copy for
  // the summary.
  void add(const Row& row);

  // The rows that have a target, met or MISSED.
  void summary();

 private:
  static void print_line();
  static std::string now_text();
  static std::string cpu_model();
  static std::string kernel();

  std::vector<Row> m_rows;
};

}  // namespace ZV_BenchDriver

#endif
