/*
 * Runs several ways of making the same two-database transfer against each other and reports their
 * rates as ratios. bench_transfer builds a list of Side objects, each a name and a function for
 * one timed round; sides that cannot start are left out and reported as skipped. At each thread
 * count the sides warm up, then take turns, and ratio_row compares two of them. Rows find sides by
 * index, so the list's order matters: libpq two-phase is 0, the one-phase pair 1. Recovery and the
 * balance check follow even when a failed round ends the measuring.
 */
#include "bench/TransferBenchmarks.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/ChildResults.h"
#include "bench/LibpqTransfer.h"
#include "bench/NarayanaPeer.h"
#include "bench/RoundPeer.h"
#include "bench/ThreadRunner.h"
#include "bench/TransferDatabases.h"
#include "bench/TransferRecovery.h"
#include "bench/TwoPhaseDaemon.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

namespace {

std::string threads_text(int threads) {
  return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

// Stands in for a row that could not be measured, so that the report gives the reason instead of
// silently lacking the row. Ratio, baseline and target are left untouched.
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
  Side(std::string n, Round r) : name(std::move(n)), run(std::move(r)) {}
  // One round; a failure names the side.
  double round(int threads, double seconds) {
    // Whatever standard exception the round throws leaves here as std::runtime_error, the type
    // bench_transfer catches around its measuring loop. The text then reads like "libpq two-phase,
    // 8 threads: ...".
    try {
      return run(threads, seconds);
    } catch (const std::exception& e) {
      throw std::runtime_error(name + ", " + std::to_string(threads) + " threads: " + e.what());
    }
  }
  std::string name;
  Round run;
  // Kept in step with `rates`: bench_transfer adds each measured rate to both and clears both
  // after the warm-up, so sum / rates.size() is the mean.
  double sum = 0;  // of the rounds' rates at the current thread count
  std::vector<double> rates;
};

// One round of either libpq side. Each call of `op` makes one transfer under the index t it is
// given, and `transfer` is shared by all the threads, so `threads` must not exceed the count it
// was built for.
double cpp_round(LibpqTransfer& transfer, bool two_phase, int threads, double seconds) {
  const ThreadOp op = [&](int t) {
    if (two_phase) {
      transfer.two_phase(t);
    } else {
      transfer.one_phase(t);
    }
  };
  // Filled in by run_threads. The rate divides by this measured time and not by the requested
  // `seconds`, from which it may differ.
  double elapsed = 0;
  const long n = run_threads(threads, seconds, 0, op, elapsed);
  return static_cast<double>(n) / elapsed;
}

// `side`'s rate against `base`'s: the rates are the mean of the rounds,
// the spread that of the per-round ratios.
Row ratio_row(const std::string& name, const Side& side, const Side& base) {
  // Pairs round r of one side with round r of the other, which ran close together in time. With
  // rates 80 and 120 against 100 and 100 the ratios are 0.8 and 1.2, while the row's ratio is 100
  // / 100 = 1.0. Both sides need at least one measured round, as the means divide by the number of
  // rounds and the spread dereferences the smallest and largest ratio.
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

// Whether the service's rows can run: its programs beside the driver.
bool programs_there(const BenchOptions& o, std::string& why_not) {
  // Stops at the first program that is absent or not executable and names it in why_not; when all
  // are there why_not is left as it was, which the caller relies on.
  for (const char* name : {"ots-vesk-bench-transfer", "ots-vesk-bench-transfer-client", "ots-vesk-server"}) {
    if (access(sibling_program(o, name).c_str(), X_OK) != 0) {
      why_not = std::string("no ") + name + " beside the driver";
      return false;
    }
  }
  return true;
}

// The ORB options of the service's processes: one call per connection
// kept, with connections enough for every client thread at once.
std::vector<std::string> orb_args(const BenchOptions& o, int max_threads) {
  // The option and its value must stay the first two elements, because ServiceSides hands exactly
  // those two to the daemon. For 32 threads the value is 2 * 32 + 8 = 72. The user's own ORB
  // arguments follow.
  std::vector<std::string> args{"-ORBmaxGIOPConnectionPerServer", std::to_string(2 * max_threads + 8)};
  args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
  return args;
}

// The service's two sides: (a) ots-vesk-bench-transfer in process, and (b)
// the daemon with ots-vesk-bench-transfer --serve as the application
// server and ots-vesk-bench-transfer-client as the client. Owns the
// processes; main thread.
struct ServiceSides {
  // Starts the processes in the order their references are needed: the client is given the
  // application server's ior and the daemon's factory reference, so it comes last. Throws if the
  // server gives no ior.
  ServiceSides(const BenchOptions& o, const TransferDatabases& db, int max_threads,
               const ZV_Test::TempDir& tmp) {
    // The process id keeps the node names of concurrent runs apart, and the application server
    // adds "-app" below. With process id 4242 the two services are bench-xfer-4242 and
    // bench-xfer-4242-app, each with a log of its own.
    const std::string node = "bench-xfer-" + std::to_string(::getpid());
    const std::string pool = std::to_string(max_threads + 4);
    const std::vector<std::string> orb = orb_args(o, max_threads);
    std::vector<std::string> args{"--db0", db.conninfo(0), "--db1", db.conninfo(1), "--log",
                                  tmp.file("service-log"), "--node", node, "--endpoint",
                                  "giop:tcp:127.0.0.1:" + std::to_string(ZV_Test::free_loopback_port()),
                                  "--pool", pool};
    args.insert(args.end(), orb.begin(), orb.end());
    const std::string program = sibling_program(o, "ots-vesk-bench-transfer");
    in_process = std::make_unique<RoundPeer>(program, args, tmp.file("service.err"));

    // The daemon gets only the connection limit, the first two ORB arguments, and not those the
    // user passed to the driver.
    daemon = std::make_unique<TwoPhaseDaemon>(o, tmp.file("daemon-log"), ZV_Test::free_loopback_port(),
                                              tmp.file("daemon.err"),
                                              std::vector<std::string>{orb.begin(), orb.begin() + 2});
    args = {"--db0", db.conninfo(0), "--db1", db.conninfo(1), "--log", tmp.file("app-log"), "--node",
            node + "-app", "--endpoint",
            "giop:tcp:127.0.0.1:" + std::to_string(ZV_Test::free_loopback_port()), "--pool", pool,
            "--serve"};
    args.insert(args.end(), orb.begin(), orb.end());
    server = std::make_unique<RoundPeer>(program, args, tmp.file("app.err"));
    const std::string target = server->value_of("ior: ");
    if (target.empty()) throw std::runtime_error("the application server printed no ior");
    // The client's two ends: `target` is the application server it calls, and the
    // TransactionFactory initial reference leads it to the daemon, where its transactions begin
    // and commit.
    args = {"--target", target, "-ORBInitRef", "TransactionFactory=" + daemon->factory_ior()};
    args.insert(args.end(), orb.begin(), orb.end());
    client = std::make_unique<RoundPeer>(sibling_program(o, "ots-vesk-bench-transfer-client"), args,
                                         tmp.file("client.err"));
  }
  ~ServiceSides() {
    // The client first, then the application server (its transactions
    // are over), then the daemon.
    client.reset();
    server.reset();
    // An exception leaving a destructor would terminate the driver, so a daemon that fails to stop
    // is ignored here.
    try {
      if (daemon) daemon->stop();
    } catch (const std::exception&) {
    }
  }
  std::unique_ptr<RoundPeer> in_process, server, client;
  std::unique_ptr<TwoPhaseDaemon> daemon;
};

// The mean rate of `side` over the rounds at the current thread count.
double mean_rate(const Side& side) { return side.sum / static_cast<double>(side.rates.size()); }

}  // namespace

void bench_transfer(Context& ctx) {
  const BenchOptions& o = ctx.options;
  // Must stay in ascending order: the last entry is taken as the maximum that sizes the pools,
  // connections and table rows below.
  const std::vector<int> thread_counts = o.quick ? std::vector<int>{1, 8} : std::vector<int>{1, 8, 32};
  const int max_threads = thread_counts.back();
  ctx.report.section("transfer: one UPDATE in each of two PostgreSQL clusters per transaction (durable, "
                     "loopback TCP), tx/s against the same two-phase commit straight over libpq, "
                     "in turns");
  // Every side needs the clusters, so without PostgreSQL one skipped row stands for the whole
  // benchmark and nothing is started.
  if (!ZV_Test::PostgresCluster::available()) {
    ctx.report.add(skipped_row("transfer", "no PostgreSQL server programs in " +
                                               ZV_Test::PostgresCluster::bin_dir()));
    return;
  }
  // Each cluster: the C++ pairs, two JVMs' pairs, and the service's two
  // pools (each with its recovery scan's connection), connected at once.
  TransferDatabases db(max_threads, 5 * max_threads + 24);
  ZV_Test::TempDir tmp;
  LibpqTransfer transfer(db, max_threads, tmp.file("decision-log"));

  // The first two entries are fixed: sides[0] is the baseline of the libpq rows and sides[1] the
  // floor. Since 0 is taken by libpq, the indexes of the optional sides below can use 0 for
  // "none".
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
    // It is both stores or neither: the first failure ends the loop, and the peer already started
    // is dropped too. A non-null peers[0] therefore means peers[1] is there as well.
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
  std::size_t narayana = 0;  // the index of the first Narayana side (0: none)
  if (peers[0]) {
    version = peers[0]->version();
    narayana = sides.size();
    for (int k = 0; k < 2; ++k) {
      // Copied into the lambda by value, because this variable ends with the loop pass. The peer
      // itself stays owned by `peers`, which is reset only after the last round.
      NarayanaPeer* peer = peers[k].get();
      sides.emplace_back(std::string("Narayana JTA ") + store_names[k],
                       [peer](int t, double s) { return peer->run(t, s); });
    }
  }

  // The service's sides.
  std::unique_ptr<ServiceSides> service;
  std::string service_why_not;
  std::size_t in_process = 0, daemon = 0;  // their indexes (0: none)
  if (programs_there(o, service_why_not)) {
    try {
      service = std::make_unique<ServiceSides>(o, db, max_threads, tmp);
      // Set only once the constructor has succeeded. If it throws, both indexes stay 0, neither
      // side enters the list, and the reason goes into every skipped service row.
      in_process = sides.size();
      RoundPeer* a = service->in_process.get();
      sides.emplace_back("service in process", [a](int t, double s) { return a->run(t, s); });
      daemon = sides.size();
      RoundPeer* b = service->client.get();
      sides.emplace_back("daemon and application server", [b](int t, double s) { return b->run(t, s); });
    } catch (const std::exception& e) {
      service.reset();
      service_why_not = e.what();
    }
  }

  // A failing round ends the measuring for all remaining thread counts, but rows already added
  // stay in the report, and recovery and the balance check still run.
  try {
    if (narayana) {
      for (std::size_t k = narayana; k < narayana + 2; ++k) sides[k].round(1, 2.0);  // the JIT at work first
    }
    for (const int threads : thread_counts) {
      for (Side& side : sides) {
        // The rate of this short round is thrown away. Clearing the sum and rates afterwards also
        // drops the results of the previous thread count, so each row rests on one thread count
        // only.
        side.round(threads, std::min(o.seconds, 0.3));  // connections and caches warm
        side.sum = 0;
        side.rates.clear();
      }
      for (int r = 0; r < o.throughput_rounds; ++r) {
        // Each round starts with another side.
        for (std::size_t i = 0; i < sides.size(); ++i) {
          // Rotates the order so that no side always runs first or always follows the same point
          // of a round. With six sides, round 0 runs 0 1 2 3 4 5 and round 1 runs 1 2 3 4 5 0.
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
      std::size_t best = 0;  // Narayana's better store at this thread count
      if (!narayana) {
        ctx.report.add(skipped_row("transfer Narayana JTA / libpq 2PC" + at, why_not));
      } else {
        for (int k = 0; k < 2; ++k) {
          row = ratio_row("transfer Narayana " + std::string(stores[k]) + " / libpq 2PC" + at,
                          sides[narayana + static_cast<std::size_t>(k)], sides[0]);
          row.note = "Narayana JTA " + version + ", " + store_names[k] + " " +
                     peers[k]->setup() + " in a temporary directory, two PGXADataSource (pgjdbc 42.7.14) branches "
                     "prepared and committed one after the other; " + rounds;
          ctx.report.add(row);
        }
        row = ratio_row("transfer Narayana journal / default" + at, sides[narayana + 1], sides[narayana]);
        row.note = "the two stores of the rows above against each other";
        ctx.report.add(row);
        row = ratio_row("transfer Narayana default / one-phase x2" + at, sides[narayana], sides[1]);
        row.note = "what two-phase commit under Narayana costs against the floor";
        ctx.report.add(row);
        // Chosen afresh at each thread count, so the service is held against whichever store did
        // better there. Equal means pick the default store.
        best = mean_rate(sides[narayana + 1]) > mean_rate(sides[narayana]) ? narayana + 1 : narayana;
      }
      if (!in_process) {
        ctx.report.add(skipped_row("transfer service / libpq 2PC" + at, service_why_not));
        // Goes on with the next thread count, as all the rows below need the service's sides.
        continue;
      }
      row = ratio_row("transfer service in-process / libpq 2PC" + at, sides[in_process], sides[0]);
      row.target = ">= 0.7";
      // The ratio can be dereferenced here and below because ratio_row always sets it.
      row.met = *row.ratio >= 0.7;
      row.note = "ots-vesk-bench-transfer: the plug-in in two-phase mode (decision log in a "
                 "temporary folder), two ConnectionPools in two-phase mode on the two databases in "
                 "the same process; Current begin, UPDATE on each pool, commit(true); " + rounds;
      ctx.report.add(row);
      if (best) {
        // The goal falls as threads rise: 1.5 at 1 thread, 1.3 at 8, and 1.1 at the remaining
        // count, 32. best - narayana is 0 or 1 and so indexes the store names.
        const double goal = threads == 1 ? 1.5 : threads == 8 ? 1.3 : 1.1;
        row = ratio_row("transfer service in-process / Narayana " +
                            std::string(stores[best - narayana]) + at,
                        sides[in_process], sides[best]);
        row.target = fmt(">= %.1f", goal);
        row.met = *row.ratio >= goal;
        row.note = "against Narayana's better store at this thread count (the " +
                   std::string(store_names[best - narayana]) + ")";
        ctx.report.add(row);
      } else {
        ctx.report.add(skipped_row("transfer service in-process / Narayana" + at, why_not));
      }
      row = ratio_row("transfer daemon + app server / libpq 2PC" + at, sides[daemon], sides[0]);
      row.note = "ots-vesk-server --two-phase as coordinator; ots-vesk-bench-transfer --serve, the "
                 "application server (two two-phase pools, its own two-phase service importing the "
                 "transaction by interposition); ots-vesk-bench-transfer-client: Current begin at "
                 "the daemon, one call doing both UPDATEs, commit(true) at the daemon; all over "
                 "loopback IIOP";
      ctx.report.add(row);
      row = ratio_row("transfer daemon + app server / in-process" + at, sides[daemon], sides[in_process]);
      row.target = ">= 0.77";
      // The goal is stated as in-process / daemon of at most 1.3, so its inverse is tested: 1 /
      // 1.3 is about 0.769, which the target text rounds to 0.77.
      row.met = *row.ratio >= 1.0 / 1.3;
      row.note = "the daemon's side against the service in process (goal: in-process / daemon "
                 "at most 1.3)";
      ctx.report.add(row);
    }
  } catch (const std::runtime_error& e) {
    ctx.report.add(skipped_row("transfer", std::string("stopped: ") + e.what()));
  }
  // The measured sides' processes are let go before the recovery run and before the balances are
  // read. No entry of `sides` may be run from here on, since the lambdas still hold the raw
  // pointers.
  peers[0].reset();
  peers[1].reset();
  service.reset();

  // Recovery of transfers left in doubt, on clusters of its own.
  TransferRecoveryCheck recovered;
  // An empty reason means the service's processes did start earlier; the same programs being
  // absent or failing makes the recovery a skipped row.
  if (service_why_not.empty()) {
    try {
      recovered = bench_transfer_recovery(ctx, o.recovery,
                                          std::chrono::seconds(o.quick ? 60 : 300));
    } catch (const std::exception& e) {
      ctx.report.add(skipped_row("transfer recovery", std::string("stopped: ") + e.what()));
    }
  } else {
    ctx.report.add(skipped_row("transfer recovery", service_why_not));
  }

  // Every side moves one unit from the first database to the second.
  const long b0 = db.balance(0), b1 = db.balance(1);
  const long left0 = db.prepared_left(0), left1 = db.prepared_left(1);
  Row check;
  check.name = "transfer balances";
  check.value = fmt("%.0f", static_cast<double>(b1));
  check.target = "consistent";
  // A failed query yields -1, which cannot pass as a prepared count of 0, and two failed balances
  // do not pass either, since -1 is not the negative of -1.
  bool consistent = b0 == -b1 && left0 == 0 && left1 == 0;
  std::string recovery_text;
  // The recovery's clusters are judged by the same rule, but against a known count: exactly
  // in_doubt units must have left the first and reached the second, with nothing prepared and no
  // decision still open.
  if (recovered.ran) {
    consistent = consistent && recovered.moved[0] == -recovered.in_doubt &&
                 recovered.moved[1] == recovered.in_doubt && recovered.prepared[0] == 0 &&
                 recovered.prepared[1] == 0 && recovered.undone_after == 0;
    recovery_text = "; the recovery row's clusters sum " +
                    fmt("%.0f", static_cast<double>(recovered.moved[0])) + " and " +
                    fmt("%.0f", static_cast<double>(recovered.moved[1])) + " (" +
                    std::to_string(recovered.in_doubt) + " transfers committed by recovery), " +
                    std::to_string(recovered.prepared[0]) + " and " +
                    std::to_string(recovered.prepared[1]) + " prepared left, " +
                    std::to_string(recovered.undone_after) + " decisions without an end record";
  }
  check.met = consistent;
  check.target_on_value = true;
  check.note = "units moved, as the second database sums them; the first sums " +
               fmt("%.0f", static_cast<double>(b0)) + "; prepared transactions left: " +
               std::to_string(left0) + " and " + std::to_string(left1) +
               "; the libpq log forced " + std::to_string(transfer.forced()) + " decisions with " +
               std::to_string(transfer.fdatasyncs()) + " fdatasyncs" + recovery_text;
  ctx.report.add(check);
}

}  // namespace ZV_BenchDriver
