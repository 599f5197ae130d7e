#include "bench/TransferBenchmarks.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/LibpqTransfer.h"
#include "bench/NarayanaPeer.h"
#include "bench/ThreadRunner.h"
#include "bench/TransferDatabases.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

namespace {

std::string threads_text(int threads) {
  return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

Row skipped_row(const std::string& name, const std::string& why) {
  Row row;
  row.name = name;
  row.value = "skipped";
  row.note = why;
  return row;
}

// One side of the comparison: a name for the rows and one round of it on
// `threads` threads for `seconds`, returning tx/s.
struct Side {
  using Round = std::function<double(int threads, double seconds)>;
  Side(std::string n, Round r) : name(std::move(n)), round(std::move(r)) {}
  std::string name;
  Round round;
  double sum = 0;  // of the rounds' rates at the current thread count
  std::vector<double> rates;
};

double cpp_round(LibpqTransfer& transfer, bool two_phase, int threads, double seconds) {
  const ThreadOp op = [&](int t) {
    if (two_phase) {
      transfer.two_phase(t);
    } else {
      transfer.one_phase(t);
    }
  };
  double elapsed = 0;
  const long n = run_threads(threads, seconds, 0, op, elapsed);
  return static_cast<double>(n) / elapsed;
}

// `side`'s rate against `base`'s: the rates are the mean of the rounds,
// the spread that of the per-round ratios.
Row ratio_row(const std::string& name, const Side& side, const Side& base) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < side.rates.size() && r < base.rates.size(); ++r) {
    ratios.push_back(side.rates[r] / base.rates[r]);
  }
  const double rate = side.sum / static_cast<double>(side.rates.size());
  const double base_rate = base.sum / static_cast<double>(base.rates.size());
  Row row;
  row.name = name;
  row.value = fmt("%.0f tx/s", rate);
  row.baseline = fmt("%.0f tx/s", base_rate);
  row.ratio = rate / base_rate;
  row.spread = spread_text(*std::min_element(ratios.begin(), ratios.end()),
                           *std::max_element(ratios.begin(), ratios.end()));
  return row;
}

}  // namespace

void bench_transfer(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const std::vector<int> thread_counts = o.quick ? std::vector<int>{1, 8} : std::vector<int>{1, 8, 32};
  const int max_threads = thread_counts.back();
  ctx.report.section("transfer: one UPDATE in each of two PostgreSQL clusters per transaction (durable, "
                     "loopback TCP), tx/s against the same two-phase commit straight over libpq, "
                     "in turns");
  if (!ZV_Test::PostgresCluster::available()) {
    ctx.report.add(skipped_row("transfer", "no PostgreSQL server programs in " +
                                               ZV_Test::PostgresCluster::bin_dir()));
    return;
  }
  // Each cluster: the C++ pairs, and two JVMs' pairs, connected at once.
  TransferDatabases db(max_threads, 3 * max_threads + 4);
  ZV_Test::TempDir tmp;
  LibpqTransfer transfer(db, max_threads, tmp.file("decision-log"));

  std::vector<Side> sides;
  sides.emplace_back("libpq two-phase", [&](int t, double s) { return cpp_round(transfer, true, t, s); });
  sides.emplace_back("two one-phase commits", [&](int t, double s) { return cpp_round(transfer, false, t, s); });

  // The Java peers, one JVM per object store.
  std::unique_ptr<NarayanaPeer> peers[2];
  const char* stores[2] = {"default", "journal"};
  const char* store_names[2] = {"default store", "journal store"};
  std::string why_not;
  if (o.quick) {
    why_not = "skipped in quick mode (no JVM, no download)";
  } else {
    for (int k = 0; k < 2 && why_not.empty(); ++k) {
      peers[k] = NarayanaPeer::start(o, why_not, "zv.bench.TransferPeer",
                                     {stores[k], db.jdbc_url(0), db.jdbc_url(1)});
    }
    if (!why_not.empty()) {
      peers[0].reset();
      peers[1].reset();
    }
  }
  std::string version;
  if (peers[0]) {
    version = peers[0]->version();
    for (int k = 0; k < 2; ++k) {
      NarayanaPeer* peer = peers[k].get();
      sides.emplace_back(std::string("Narayana JTA ") + store_names[k],
                       [peer](int t, double s) { return peer->run(t, s); });
    }
  }

  try {
    for (std::size_t k = 2; k < sides.size(); ++k) sides[k].round(1, 2.0);  // the JIT at work first
    for (const int threads : thread_counts) {
      for (Side& side : sides) {
        side.round(threads, std::min(o.seconds, 0.3));  // connections and caches warm
        side.sum = 0;
        side.rates.clear();
      }
      for (int r = 0; r < o.throughput_rounds; ++r) {
        // Each round starts with another side.
        for (std::size_t i = 0; i < sides.size(); ++i) {
          Side& side = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
          const double rate = side.round(threads, o.seconds);
          side.sum += rate;
          side.rates.push_back(rate);
        }
      }
      const std::string at = ", " + threads_text(threads);
      const std::string rounds = std::to_string(o.throughput_rounds) + " rounds of " +
                                 fmt("%.1f s each side", o.seconds);
      Row row = ratio_row("transfer one-phase x2 / libpq 2PC" + at, sides[1], sides[0]);
      row.note = "floor: BEGIN+UPDATE, COMMIT on each database, not atomic; baseline: BEGIN+UPDATE, "
                 "PREPARE TRANSACTION, decision forced to the file log, COMMIT PREPARED, each step on "
                 "both databases at once; " + rounds;
      ctx.report.add(row);
      if (sides.size() < 4) {
        ctx.report.add(skipped_row("transfer Narayana JTA / libpq 2PC" + at, why_not));
        continue;
      }
      for (int k = 0; k < 2; ++k) {
        row = ratio_row("transfer Narayana " + std::string(stores[k]) + " / libpq 2PC" + at,
                        sides[2 + static_cast<std::size_t>(k)], sides[0]);
        row.note = "Narayana JTA " + version + ", " + store_names[k] + " " +
                   peers[k]->setup() + " in a temporary directory, two PGXADataSource (pgjdbc 42.7.14) branches "
                   "prepared and committed one after the other; " + rounds;
        ctx.report.add(row);
      }
      row = ratio_row("transfer Narayana journal / default" + at, sides[3], sides[2]);
      row.note = "the two stores of the rows above against each other";
      ctx.report.add(row);
      row = ratio_row("transfer Narayana default / one-phase x2" + at, sides[2], sides[1]);
      row.note = "what two-phase commit under Narayana costs against the floor";
      ctx.report.add(row);
    }
  } catch (const std::runtime_error& e) {
    ctx.report.add(skipped_row("transfer", std::string("stopped: ") + e.what()));
  }
  peers[0].reset();
  peers[1].reset();
  // Every side moves one unit from the first database to the second.
  const long b0 = db.balance(0), b1 = db.balance(1);
  Row check;
  check.name = "transfer balances";
  check.value = fmt("%.0f", static_cast<double>(b1));
  check.note = "units moved, as the second database sums them; the first sums " +
               fmt("%.0f", static_cast<double>(b0)) + "; prepared transactions left: " +
               std::to_string(db.prepared_left(0)) + " and " + std::to_string(db.prepared_left(1)) +
               "; the libpq log forced " + std::to_string(transfer.forced()) + " decisions with " +
               std::to_string(transfer.fdatasyncs()) + " fdatasyncs";
  ctx.report.add(check);
}

}  // namespace ZV_BenchDriver
