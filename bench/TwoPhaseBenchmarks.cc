#include "bench/TwoPhaseBenchmarks.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ChildResults.h"
#include "bench/Rows.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

void bench_two_phase(Context& ctx) {
  ctx.report.section(
      "two-phase commit in one process with the service (create(0), register N resources + 1 "
      "synchronization, commit(true); the decision forced to a file log and ended), 1 thread");
  const BenchOptions& o = ctx.options;
  ZV_Test::TempDir dir;
  const int warmup = std::max(10, o.warmup / 10);
  ZV_Test::ChildProcess child(sibling_program(o, "ots-vesk-bench-2pc"),
                              {"--log", dir.file("decisions"), "--seconds", fmt("%g", o.seconds),
                               "--rounds", std::to_string(o.throughput_rounds), "--warmup",
                               std::to_string(warmup)});
  // Two rows, each of 2 x rounds x seconds, plus the warm-up and the start.
  const auto limit = std::chrono::seconds(60 + static_cast<long>(4 * o.throughput_rounds * o.seconds));
  for (int n : {2, 4}) {
    const std::optional<std::string> line = child.read_line(limit);
    if (!line || line->rfind("result ", 0) != 0 ||
        static_cast<int>(result_field(*line, "resources")) != n) {
      throw std::runtime_error("ots-vesk-bench-2pc failed" + (line ? ": " + *line : std::string()));
    }
    RateResult r;
    r.rate = result_field(*line, "rate");
    r.baseline_rate = result_field(*line, "baseline");
    r.ratio = result_field(*line, "ratio");
    r.lo = result_field(*line, "lo");
    r.hi = result_field(*line, "hi");
    Row row = rate_row("two-phase, " + std::to_string(n) + " resources", r, "tx/s",
                       "tx/s one-phase");
    row.note = "baseline: the same transaction with 1 resource, which completes in one phase; " +
               fmt("%.1f us/tx against ", 1e6 / r.rate) + fmt("%.1f us/tx", 1e6 / r.baseline_rate);
    ctx.report.add(row);
  }
  if (child.wait(std::chrono::seconds(30)) != 0) {
    throw std::runtime_error("ots-vesk-bench-2pc did not end well");
  }
}

}  // namespace ZV_BenchDriver
