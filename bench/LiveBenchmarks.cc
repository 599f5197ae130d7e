/*
 * Measures how create and commit, and the service's memory, fare when a service holds many open
 * transactions. The latency benchmarks run the same create_commit against a loaded service and an
 * empty one through measure_pair, so the ratio isolates the load. Three of them take their
 * services from ctx.live_services(level), while the burst benchmark builds its own pair because it
 * needs a different tick. Those that use a single level take o.live.back(), so o.live must not be
 * empty.
 */
#include "bench/LiveBenchmarks.h"

#include <optional>
#include <string>
#include <vector>

#include "bench/Interleaved.h"
#include "bench/Rows.h"

namespace ZV_BenchDriver {

namespace {

std::string level_text(long n) { return std::to_string(n); }

}  // namespace

void bench_live(Context& ctx) {
  const BenchOptions& o = ctx.options;
  ctx.report.section("create(" + std::to_string(o.live_timeout) + " s) + commit, 2 RT, with N live transactions (time-out " +
                     std::to_string(o.live_timeout) + " s) in the service; baseline: the same in a fresh service with none, alternating");
  std::optional<double> first_us;
  for (long level : o.live) {
    LiveServices& l = ctx.live_services(level);
    const unsigned long timeout = o.live_timeout;
    const PairResult r = measure_pair(
        o, o.live_rounds, o.live_iterations, [&] { create_commit(*l.live, timeout); },
        [&] { create_commit(*l.reference, timeout); });
    // Set once, by the first entry of o.live, so that row reads 1.000; a later level at 220 us
    // after a first of 200 us reads 1.100.
    if (!first_us) first_us = r.value_us;
    Row row = pair_row("create+commit, " + level_text(level) + " live", r);
    row.note = fmt("against the first level (%.1f us): ", *first_us) +
               fmt("%.3f", r.value_us / *first_us);
    if (level > 0) {
      row.note += fmt("; the live ones were made in %.2f s", l.create_seconds) +
                  " on " + std::to_string(o.create_threads) + " threads (all levels so far)";
    }
    // The target applies to the last level alone, and not if that level is 0, where both services
    // are empty. It judges the ratio to the reference service, not the one to the first level in
    // the note.
    if (level == o.live.back() && level > 0) {
      row.target = "<= 1.10";
      row.met = r.ratio <= 1.10;
    }
    ctx.report.add(row);
  }
}

// create with a time-out shorter than the live transactions' and commit:
// the new record is due before all of them.
void bench_live_short(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const long level = o.live.back();
  LiveServices& l = ctx.live_services(level);
  ctx.report.section("create(" + std::to_string(o.short_timeout) + " s) + commit among the live transactions of " +
                     std::to_string(o.live_timeout) + " s (no target)");
  const unsigned long timeout = o.short_timeout;
  const PairResult r = measure_pair(
      o, o.live_rounds, o.short_iterations, [&] { create_commit(*l.live, timeout); },
      [&] { create_commit(*l.reference, timeout); });
  Row row = pair_row("create(" + std::to_string(timeout) + " s)+commit, " + level_text(l.count) + " live", r);
  ctx.report.add(row);
}

// create+commit when the service's live transactions were all made within
// the current tick of its time-out manager: a service whose tick is longer
// than the run, holding options.burst live transactions, against one that
// holds none and ticks alike.
void bench_live_burst(Context& ctx) {
  const BenchOptions& o = ctx.options;
  // 86400000 ms is one day. Both services get it, so the tick itself cannot explain a difference
  // between them.
  const std::vector<std::string> long_tick{std::string(kTickKey) + "=86400000"};
  BenchService reference(o, *ctx.client, "reference service, long tick", long_tick);
  BenchService burst(o, *ctx.client, "burst service, long tick", long_tick);
  // Both services are warmed before the burst is created, so `made` leaves out first-use costs and
  // neither side starts colder than the other.
  warm_up_service(o, reference);
  warm_up_service(o, burst);
  const double made = create_live(o, burst, o.burst, o.live_timeout);
  ctx.report.section("create(" + std::to_string(o.live_timeout) + " s) + commit with " + std::to_string(o.burst) +
                     " live transactions made within the current tick (tick 1 day; no target)");
  const unsigned long timeout = o.live_timeout;
  const PairResult r = measure_pair(
      o, o.live_rounds, o.live_iterations, [&] { create_commit(burst, timeout); },
      [&] { create_commit(reference, timeout); });
  Row row = pair_row("create+commit, " + level_text(o.burst) + " live in one tick", r);
  // Wall time shared out over the burst, not the latency of one call: 2 s for 100000 transactions
  // gives 20.0 us each, however many threads made them.
  row.note = fmt("the live ones were made in %.2f s", made) + " on " +
             std::to_string(o.create_threads) + fmt(" threads (%.1f us each)", made * 1e6 / static_cast<double>(o.burst));
  ctx.report.add(row);
}

// Works from the VmRSS values stored in LiveServices as the levels were reached, and times nothing
// itself.
void bench_memory(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const long level = o.live.back();
  LiveServices& l = ctx.live_services(level);
  ctx.report.section("resident memory of the service per live transaction (VmRSS, /proc/PID/status)");
  for (const auto& [count, rss] : l.rss_kib) {
    // Level 0 has no transactions to divide the growth by.
    if (count == 0) continue;
    // Growth is counted from the start, not from the previous level, and turned from KiB into
    // bytes: 102400 KiB more with 100000 live is about 1049 B each, within the 1200 B target.
    const double per_tx = static_cast<double>(rss - l.rss_start_kib) * 1024.0 / static_cast<double>(count);
    Row row;
    row.name = "memory per live transaction, " + level_text(count) + " live";
    row.value = fmt("%.0f B", per_tx);
    row.note = fmt("VmRSS %.1f MiB before, ", static_cast<double>(l.rss_start_kib) / 1024.0) +
               fmt("%.1f MiB with them", static_cast<double>(rss) / 1024.0);
    if (count == level) {
      row.target = "<= 1200 B";
      row.met = per_tx <= 1200.0;
    }
    ctx.report.add(row);
  }
}

}  // namespace ZV_BenchDriver
