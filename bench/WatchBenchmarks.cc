/*
 * Measures what watching transactions costs, each time against a service spared that cost.
 * bench_watch compares full transactions in a counted and scraped service with those in an
 * uncounted one. bench_watch_lookup compares fetching one transaction's page among many live ones
 * and alone, then times create and commit with and without such fetches beside. Both use a helper
 * thread that shares flags with the measuring thread under a mutex, and StopOnExit joins it before
 * the locals it refers to go.
 */
#include "bench/WatchBenchmarks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/Interleaved.h"
#include "bench/Report.h"
#include "bench/Rows.h"
#include "bench/TransactionOps.h"
#include "tests/support/HttpClient.h"
#include "tests/support/LoopbackPort.h"

namespace ZV_BenchDriver {

namespace {

// Stops a helper thread on every way out of a benchmark: sets its stop
// flag under its mutex, wakes it and joins it.
struct StopOnExit {
  // Holds references only, so it must be declared after the mutex, the condition, the flag and the
  // thread, to be destroyed before them.
  std::mutex& m;
  std::condition_variable& c;
  bool& stop;
  std::thread& t;
  ~StopOnExit() {
    {
      // Setting the flag under the mutex keeps a waiter from missing it between its test and its
      // sleep. The lock is dropped before the join, since the thread needs the mutex to wake up
      // and leave.
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    c.notify_all();
    t.join();
  }
};

}  // namespace

void bench_watch(Context& ctx) {
  ctx.report.section("one full transaction, counted and scraped every 100 ms, against the same "
                     "uncounted with no endpoint, 1 thread");
  const int port = ZV_Test::free_loopback_port();
  BenchService watched(ctx.options, *ctx.client, "watched service",
                       {"plugins:ots_vesk:http_endpoint=127.0.0.1:" + std::to_string(port)});
  BenchService plain(ctx.options, *ctx.client, "unwatched service",
                     {"plugins:ots_vesk:watch_transactions=false"});
  const ZV_Test::HttpTarget target{"127.0.0.1", static_cast<std::uint16_t>(port)};

  std::mutex mutex;
  std::condition_variable cond;
  bool stop = false;
  std::atomic<long> scrapes{0}, failed{0};
  std::thread scraper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // A timeout with stop unset returns false and leads to a scrape; stop returns true and ends
    // the loop. The first scrape comes after 100 ms, and the time a request takes adds to each
    // interval.
    while (!cond.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
      // The request runs without the lock, so StopOnExit can set the flag meanwhile and then waits
      // only for the scrape under way.
      lock.unlock();
      try {
        const ZV_Test::HttpAnswer a = ZV_Test::http_request(target, "/metrics");
        (a.status == 200 ? scrapes : failed)++;
      } catch (const std::exception&) {
        // Counted and not passed on: an exception that leaves a thread's function would terminate
        // the whole driver.
        ++failed;
      }
      lock.lock();
    }
  });
  const StopOnExit stop_scraper{mutex, cond, stop, scraper};

  // The watched service is the value and the plain one the baseline, so 1.02 means at most 2 %
  // slower when watched.
  const PairResult r =
      measure_full_pair(ctx.options, watched, plain, ctx.client->participants(0));
  Row row = pair_row("full transaction, watched / unwatched", r, "/tx", "/tx");
  row.target = "<= 1.02";
  row.met = r.ratio <= 1.02;
  // The scraper is still running here, hence the atomics; the note gives the counts as they are at
  // this moment.
  row.note = std::to_string(scrapes.load()) + " scrapes of /metrics during the run, " +
             std::to_string(failed.load()) + " failed";
  ctx.report.add(row);
}

namespace {

// The path of `name` under /transactions/, its '/' percent-encoded.
std::string transaction_path(const std::string& name) {
  std::string path = "/transactions/";
  // A bare '/' would start a new path segment: the name "a/b" becomes "/transactions/a%2Fb". Other
  // characters pass unchanged.
  for (char ch : name) {
    if (ch == '/') {
      path += "%2F";
    } else {
      path += ch;
    }
  }
  return path;
}

// A service with an HTTP endpoint and one transaction of its own left open
// (the oldest), whose page /transactions/OTID is asked for.
struct LookedUpService {
  // Members are initialized in this order, and port must stay first because service and target are
  // both built from it.
  int port;
  BenchService service;
  ZV_Test::HttpTarget target;
  CosTransactions::Control_var kept;
  std::string path;

  LookedUpService(Context& ctx, const char* label)
      : port(ZV_Test::free_loopback_port()),
        service(ctx.options, *ctx.client, label,
                {"plugins:ots_vesk:http_endpoint=127.0.0.1:" + std::to_string(port)}),
        target{"127.0.0.1", static_cast<std::uint16_t>(port)} {
    warm_up_service(ctx.options, service);
    // Made in the constructor, before the caller fills the service with others, and not ended
    // here. It has to stay live for as long as get() is called.
    kept = service.factory()->create(static_cast<CORBA::ULong>(ctx.options.live_timeout));
    CosTransactions::Coordinator_var k = kept->get_coordinator();
    CORBA::String_var name = k->get_transaction_name();
    path = transaction_path(name.in());
  }
  // GET /transactions/OTID of the kept transaction; throws unless 200.
  void get() const {
    const ZV_Test::HttpAnswer a = ZV_Test::http_request(target, path);
    if (a.status != 200) {
      throw std::runtime_error(service.label() + ": GET " + path + " answered " +
                               std::to_string(a.status));
    }
  }
};

}  // namespace

void bench_watch_lookup(Context& ctx) {
  const BenchOptions& o = ctx.options;
  // The last entry of the list sets the crowd and the list must not be empty. The kept transaction
  // comes on top: a level of 1000 means 1001 live.
  const long level = o.live.back();
  LookedUpService crowded(ctx, "service with many live transactions");
  LookedUpService alone(ctx, "service with one live transaction");
  const double made = create_live(o, crowded.service, level, o.live_timeout);

  ctx.report.section("GET /transactions/OTID of one live transaction among " +
                     std::to_string(level + 1) + " live, against the same in a service with " +
                     "only that one; then create(" + std::to_string(o.live_timeout) +
                     " s) + commit in the crowded service while a driver thread repeats that "
                     "GET, against the same with no GET, in turns");
  const int gets = o.quick ? 5 : 50;
  const PairResult g = measure_pair(o, o.live_rounds, gets, [&] { crowded.get(); },
                                    [&] { alone.get(); });
  Row get_row = pair_row("GET one transaction, " + std::to_string(level + 1) + " live / 1 live", g,
                         "/GET", "/GET");
  get_row.target = "<= 2.00";
  get_row.met = g.ratio <= 2.0;
  get_row.note = fmt("the live ones were made in %.2f s", made) + " on " +
                 std::to_string(o.create_threads) + " threads";
  ctx.report.add(get_row);

  // Phases of create+commit with and without the GETs beside, in turns;
  // every operation timed on its own, for the worst case too.
  std::mutex mutex;
  std::condition_variable cond;
  // The measuring thread writes getting, the getter writes idle, and both do so under the mutex.
  // idle starts as true because no GET is under way yet.
  bool getting = false, stop = false, idle = true;
  long made_gets = 0, failed_gets = 0;
  std::thread getter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      idle = true;
      cond.notify_all();
      // While getting is on, the wait returns at once and the GETs follow each other without a
      // pause; once it is off, the thread sleeps here with idle set.
      cond.wait(lock, [&] { return stop || getting; });
      if (stop) return;
      // Cleared before the lock is released, so that set_getting(false) cannot take a GET in
      // progress for a quiet getter.
      idle = false;
      lock.unlock();
      bool ok = true;
      try {
        crowded.get();
      } catch (const std::exception&) {
        ok = false;
      }
      lock.lock();
      (ok ? made_gets : failed_gets)++;
    }
  });
  const StopOnExit stop_getter{mutex, cond, stop, getter};
  auto set_getting = [&](bool on) {
    std::unique_lock<std::mutex> lock(mutex);
    getting = on;
    cond.notify_all();
    // Off: the GET under way ends before the quiet phase starts.
    if (!on) cond.wait(lock, [&] { return idle; });
  };

  // A quarter of the configured iterations but at least 200: 2000 gives 500, and 400 gives 200.
  const int per_phase = o.quick ? 100 : std::max(200, o.live_iterations / 4);
  const unsigned long timeout = o.live_timeout;
  for (int i = 0; i < std::min(o.warmup, per_phase); ++i) create_commit(crowded.service, timeout);
  double busy_sum = 0, quiet_sum = 0, busy_max = 0, quiet_max = 0;
  double lo = 0, hi = 0;
  for (int round = 0; round < o.live_rounds; ++round) {
    double sums[2] = {0, 0};
    // Rotate which phase starts.
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs busy then quiet, round 1 quiet then busy, so a slow drift of the machine does
      // not always fall on the same side.
      const bool busy = (k + round) % 2 == 0;
      set_getting(busy);
      for (int i = 0; i < per_phase; ++i) {
        const Clock::time_point start = Clock::now();
        create_commit(crowded.service, timeout);
        const double s = seconds_since(start);
        sums[busy ? 0 : 1] += s;
        double& worst = busy ? busy_max : quiet_max;
        worst = std::max(worst, s);
      }
    }
    // A round may end with its busy phase; this waits out the last GET, so none runs on past the
    // rounds.
    set_getting(false);
    busy_sum += sums[0];
    quiet_sum += sums[1];
    const double ratio = sums[0] / sums[1];
    // The first round sets both bounds, since a minimum that started at 0 would stay there.
    lo = round == 0 ? ratio : std::min(lo, ratio);
    hi = round == 0 ? ratio : std::max(hi, ratio);
  }
  // The operations of one side over all rounds: 500 in each of 10 rounds make 5000, and a sum of 1
  // s is then 200 us each.
  const double n = static_cast<double>(per_phase) * o.live_rounds;
  PairResult c;
  c.value_us = busy_sum * 1e6 / n;
  c.baseline_us = quiet_sum * 1e6 / n;
  // The ratio of the totals, not the mean of the rounds' ratios; lo and hi are the extremes of
  // single rounds.
  c.ratio = busy_sum / quiet_sum;
  c.lo = lo;
  c.hi = hi;
  Row mean_row = pair_row("create+commit beside GET one transaction / without, " +
                              std::to_string(level + 1) + " live",
                          c);
  mean_row.target = "<= 1.10";
  mean_row.met = c.ratio <= 1.10;
  {
    // The counts are plain longs that the getter changes under this mutex, and its thread is still
    // alive here.
    std::lock_guard<std::mutex> lock(mutex);
    mean_row.note = std::to_string(made_gets) + " GETs beside, " + std::to_string(failed_gets) +
                    " failed";
  }
  ctx.report.add(mean_row);
  Row worst_row;
  worst_row.name = "slowest create+commit beside GET one transaction / without";
  worst_row.value = fmt("%.1f us", busy_max * 1e6);
  worst_row.baseline = fmt("%.1f us", quiet_max * 1e6);
  // No target is set, because a single slow operation on either side decides this ratio.
  worst_row.ratio = busy_max / quiet_max;
  worst_row.note = "the slowest single operation of each side, over every round";
  ctx.report.add(worst_row);
}

}  // namespace ZV_BenchDriver
