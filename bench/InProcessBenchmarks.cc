/*
 * Measures transactions that run wholly inside the driver's ORB, first against omniORB's own call
 * and servant costs, then against a Java peer process. Both benchmarks wrap local_transaction in a
 * ThreadOp, whose thread index selects the participants to use. The first leaves the alternation
 * with its baseline to measure_rates; the second alternates by hand, because the peer runs in
 * another process and hands back nothing but a rate per round. Results leave as rows in
 * ctx.report.
 */
#include "bench/InProcessBenchmarks.h"

#include <CosTransactions.hh>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/NarayanaPeer.h"
#include "bench/Rows.h"
#include "bench/ThreadRunner.h"

namespace ZV_BenchDriver {

namespace {

// The calls of one in-process transaction: create, get_coordinator,
// register_resource, register_synchronization, get_terminator, commit,
// and before_completion, commit_one_phase, after_completion back.
constexpr int kLocalCalls = 9;

std::string threads_text(int threads) {
  return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

// Takes the place of a measured row, so the report still says why there is no figure. The ratio
// and baseline keep their defaults.
Row skipped_row(const std::string& why) {
  Row row;
  row.name = "in-process / Narayana JTA";
  row.value = "skipped";
  row.note = why;
  return row;
}

}  // namespace

// The baseline depends on the thread count. One thread is set against equally many plain calls and
// then against bare servant lives; more threads are set against the same operation on one thread,
// once for the transaction and once for the bare servant, so the two speed-ups can be compared.
void bench_inprocess(Context& ctx) {
  ctx.report.section("in-process transaction (create(0), get_coordinator, register 1 resource + 1 "
                     "synchronization, get_terminator, commit(true)), all in the driver's ORB");
  CosTransactions::TransactionFactory_ptr local = ctx.client->local_factory();
  ZV_Bench::Pinger_ptr target = ctx.client->callback();
  const BenchOptions& o = ctx.options;
  PortableServer::POA_ptr poa = ctx.client->user_id_poa();
  // The lambdas capture by reference, so local, poa and target must stay in scope until the last
  // measurement has returned.
  const ThreadOp op = [&](int t) { local_transaction(local, ctx.client->participants(t)); };
  const ThreadOp bare = [&](int t) { bare_servant_life(poa, t, kLocalCalls); };
  // At least 10 transactions warm up the calling thread's path with index 0, even if o.warmup is
  // smaller: a warmup of 3 still runs 10.
  for (int i = 0; i < std::max(10, o.warmup); ++i) op(0);
  for (int threads : o.threads) {
    const std::string name = "in-process, " + threads_text(threads);
    if (threads == 1) {
      const RateResult r = measure_rates(1, o.seconds, o.throughput_rounds, op,
                                         [&](int) { local_call_set(target, kLocalCalls); });
      Row row = rate_row(name, r, "tx/s", "sets/s");
      // On one thread the inverse of the rate is the time of one transaction: 50000 tx/s is 1e6 /
      // 50000 = 20.00 us/tx.
      row.note = "baseline: sets of " + std::to_string(kLocalCalls) +
                 " colocated ping()s, as many calls as the transaction makes; " +
                 fmt("%.2f us/tx against ", 1e6 / r.rate) + fmt("%.2f us/set", 1e6 / r.baseline_rate);
      ctx.report.add(row);
      // What omniORB alone spends on a servant that lives as briefly as
      // the transaction: the part of the transaction no change of the
      // service's own can take away.
      const RateResult f = measure_rates(1, o.seconds, o.throughput_rounds, op, bare);
      row = rate_row("in-process against omniORB alone, 1 thread", f, "tx/s", "lives/s");
      row.note = "baseline: a new servant activated with a user id, its reference made, " +
                 std::to_string(kLocalCalls) + " colocated ping()s on it, deactivated; " +
                 fmt("%.2f us/tx against ", 1e6 / f.rate) + fmt("%.2f us/life", 1e6 / f.baseline_rate);
      ctx.report.add(row);
    } else {
      // The same transaction on 1 thread, in turns: the ratio is the speed-up.
      const RateResult r = measure_rates(threads, o.seconds, o.throughput_rounds, op, op, 1);
      // With 4 threads at 30000 tx/s against 10000 on one thread, the speed-up is 3, where perfect
      // scaling would give 4.
      Row row = rate_row(name, r, "tx/s", "tx/s, 1 thread");
      row.note = "baseline: the same transaction on 1 thread, in turns; the ratio is the speed-up "
                 "(" + std::to_string(threads) + " if it scaled perfectly)";
      ctx.report.add(row);
      // omniORB's own speed-up for the same number of threads: activation,
      // reference, colocated calls and deactivation of bare servants.
      const RateResult b = measure_rates(threads, o.seconds, o.throughput_rounds, bare, bare, 1);
      row = rate_row("omniORB alone, " + threads_text(threads), b, "lives/s", "lives/s, 1 thread");
      row.note = "the servant life of the row above on " + threads_text(threads) +
                 " against 1: omniORB's own speed-up, the ceiling of the transaction's";
      ctx.report.add(row);
    }
  }
}

// For each thread count both sides warm up briefly, then take turns for o.java_rounds rounds,
// which yield one row.
void bench_inprocess_narayana(Context& ctx) {
  ctx.report.section("in-process transaction against Narayana JTA's (begin, enlist 1 XAResource, "
                     "register 1 Synchronization, commit: one phase), in alternating rounds");
  const BenchOptions& o = ctx.options;
  // Tested before NarayanaPeer::start, which may spend minutes in Maven before the JVM even
  // starts.
  if (o.quick) {
    ctx.report.add(skipped_row("skipped in quick mode (no JVM, no download)"));
    return;
  }
  std::string why_not;
  // The unique_ptr owns the JVM, so every way out of this function, an exception included, runs
  // the destructor that asks it to quit and then kills it.
  std::unique_ptr<NarayanaPeer> peer = NarayanaPeer::start(o, why_not);
  if (!peer) {
    ctx.report.add(skipped_row(why_not));
    return;
  }
  CosTransactions::TransactionFactory_ptr local = ctx.client->local_factory();
  const ThreadOp op = [&](int t) { local_transaction(local, ctx.client->participants(t)); };
  try {
    peer->run(1, 2.0);  // the JIT at work before the first round
    for (int threads : o.threads) {
      double elapsed;
      // An unrecorded run of both sides at the new thread count, at most 0.2 s here and 0.3 s in
      // the peer; elapsed is discarded.
      run_threads(threads, std::min(o.seconds, 0.2), 0, op, elapsed);
      peer->run(threads, std::min(o.seconds, 0.3));
      double ours = 0, ours_time = 0, theirs = 0;
      std::vector<double> ratios;
      for (int r = 0; r < o.java_rounds; ++r) {
        double t_ours, rate_theirs;
        long n_ours;
        // Even rounds start with the driver and odd ones with the peer, so a steady drift of the
        // machine's load does not always favour the same side.
        if (r % 2 == 0) {
          n_ours = run_threads(threads, o.seconds, 0, op, t_ours);
          rate_theirs = peer->run(threads, o.seconds);
        } else {
          rate_theirs = peer->run(threads, o.seconds);
          n_ours = run_threads(threads, o.seconds, 0, op, t_ours);
        }
        ours += static_cast<double>(n_ours);
        ours_time += t_ours;
        theirs += rate_theirs;
        // 20000 transactions in 0.5 s are 40000 tx/s; against 32000 from the peer this round's
        // ratio is 1.25. These ratios feed the spread, not the row's ratio.
        ratios.push_back(static_cast<double>(n_ours) / t_ours / rate_theirs);
      }
      // The driver's rate is all transactions over all time, while the peer's is the plain mean of
      // its per-round rates. This division and the min_element below need o.java_rounds to be at
      // least 1.
      const double rate = ours / ours_time, their_rate = theirs / o.java_rounds;
      Row row;
      row.name = "in-process / Narayana JTA, " + threads_text(threads);
      row.value = fmt("%.0f tx/s", rate);
      row.baseline = fmt("%.0f tx/s", their_rate);
      row.ratio = rate / their_rate;
      row.spread = spread_text(*std::min_element(ratios.begin(), ratios.end()),
                               *std::max_element(ratios.begin(), ratios.end()));
      row.note = "Narayana JTA " + peer->version() + ", shipped configuration, object store in a "
                 "temporary directory; " + std::to_string(o.java_rounds) + " rounds of " +
                 fmt("%.1f s each side", o.seconds);
      ctx.report.add(row);
    }
  } catch (const std::runtime_error& e) {
    // Rows of thread counts already finished stay in the report, and the remaining counts are not
    // tried. Exceptions of other types pass to the caller.
    ctx.report.add(skipped_row(std::string("stopped: ") + e.what()));
  }
}

}  // namespace ZV_BenchDriver
