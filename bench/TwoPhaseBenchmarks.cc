/*
 * Runs one child benchmark and turns the result lines it prints into report rows. All settings go
 * on its command line, and its lines are then read in a fixed order: two rates for 2 and 4
 * resources, one forced-write line for each thread count, and three for transactions that should
 * write nothing. A line that is late, absent or of another kind throws, and the exit status is
 * looked at after the last one.
 */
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

namespace {

// The thread counts of the forced-write rows.
const std::vector<int> kForcedThreads{1, 8, 32};

}  // namespace

void bench_two_phase(Context& ctx) {
  ctx.report.section(
      "two-phase commit in one process with the service (create(0), register N resources + 1 "
      "synchronization, commit(true); the decision forced to a file log and ended), 1 thread");
  const BenchOptions& o = ctx.options;
  ZV_Test::TempDir dir;
  // A tenth of the usual warm-up but at least 10: 2000 becomes 200, and 50 becomes 10.
  const int warmup = std::max(10, o.warmup / 10);
  std::string threads;
  // Gives "1,8,32". The loop that reads the forced-write lines walks the same vector, so the
  // child's rows and their labels stay in step.
  for (int t : kForcedThreads) threads += (threads.empty() ? "" : ",") + std::to_string(t);
  // Declared after dir and so destroyed before it: the log's folder outlasts the child object.
  ZV_Test::ChildProcess child(sibling_program(o, "ots-vesk-bench-2pc"),
                              {"--log", dir.file("decisions"), "--seconds", fmt("%g", o.seconds),
                               "--rounds", std::to_string(o.throughput_rounds), "--warmup",
                               std::to_string(warmup), "--threads", threads});
  // Two rows, each of 2 x rounds x seconds, plus the warm-up and the start.
  const auto limit = std::chrono::seconds(60 + static_cast<long>(4 * o.throughput_rounds * o.seconds));
  // The limit holds for each line, not for both together: 5 rounds of 2 s give 60 + 40 = 100 s.
  for (int n : {2, 4}) {
    const std::optional<std::string> line = child.read_line(limit);
    // The resource count is checked too, so that lines in another order cannot end up under the
    // wrong name.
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
    // 1e6 over the rate turns transactions per second into microseconds for each: 20000 tx/s is 50
    // us.
    row.note = "baseline: the same transaction with 1 resource, which completes in one phase; " +
               fmt("%.1f us/tx against ", 1e6 / r.rate) + fmt("%.1f us/tx", 1e6 / r.baseline_rate);
    ctx.report.add(row);
  }
  ctx.report.section(
      "decision-log forced writes (fdatasyncs, as the service counts them) per committed two-phase "
      "transaction of 2 resources, by client threads in the same process; and for transactions "
      "that must write none");
  // Each row `seconds` plus the quiet spells around it.
  const auto row_limit = std::chrono::seconds(60 + static_cast<long>(2 * o.seconds));
  // The space after the kind makes the whole word match, not just the start of a longer one.
  auto next = [&](const char* kind) {
    const std::optional<std::string> line = child.read_line(row_limit);
    if (!line || line->rfind(std::string("result ") + kind + " ", 0) != 0) {
      throw std::runtime_error("ots-vesk-bench-2pc failed" + (line ? ": " + *line : std::string()));
    }
    return *line;
  };
  for (std::size_t i = 0; i < kForcedThreads.size(); ++i) {
    const std::string line = next("forced");
    const double tx = result_field(line, "tx");
    const double writes = result_field(line, "writes");
    const double per_tx = tx > 0 ? writes / tx : 0;
    Row row;
    row.name = "forced writes per 2PC tx, " + std::to_string(kForcedThreads[i]) +
               (kForcedThreads[i] == 1 ? " thread" : " threads");
    row.value = fmt("%.3f /tx", per_tx);
    row.baseline = "1 /tx";
    row.ratio = per_tx;
    row.target = "<= 1";
    // With 1024 transactions, 1025 forced writes still meet the target and 1026 do not. A run
    // without transactions fails it.
    row.met = tx > 0 && per_tx <= 1.0 + 1.0 / tx;  // the last end record may need a flush of its own
    row.note = "baseline: one forced write per transaction, none shared; " +
               fmt("%.0f transactions, ", tx) + fmt("%.0f forced writes, ", writes) +
               fmt("%.0f tx/s", result_field(line, "rate"));
    ctx.report.add(row);
  }
  // All three lines are of the kind "nothing", so only their position tells them apart: this list
  // must keep the order in which the child prints them.
  for (const char* kind : {"one-phase", "read-only", "rolled back"}) {
    const std::string line = next("nothing");
    const double tx = result_field(line, "tx");
    const double writes = result_field(line, "writes");
    Row row;
    row.name = std::string("forced writes, ") + kind + " tx";
    row.value = fmt("%.0f", writes);
    row.baseline = fmt("%.0f tx", tx);
    row.target = "0";
    // No writes count as a success only if transactions ran, since an idle run writes nothing
    // either.
    row.met = writes == 0 && tx > 0;
    row.note = "one thread; nothing decided, nothing to write";
    ctx.report.add(row);
  }
  // A timeout gives no status, which also differs from 0, so it throws like a bad exit does. The
  // rows are already in the report by then.
  if (child.wait(std::chrono::seconds(30)) != 0) {
    throw std::runtime_error("ots-vesk-bench-2pc did not end well");
  }
}

}  // namespace ZV_BenchDriver
