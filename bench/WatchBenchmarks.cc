/*
 * Times the same transaction against two services, one counting and scraped over HTTP, the other
 * with both off, and reports the ratio. A background thread does the scraping while the main
 * thread measures; they share a stop flag under a mutex and two atomic counters.
 */
#include "bench/WatchBenchmarks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/Interleaved.h"
#include "bench/Report.h"
#include "bench/Rows.h"
#include "bench/TransactionOps.h"
#include "tests/support/HttpClient.h"
#include "tests/support/LoopbackPort.h"

namespace ZV_BenchDriver {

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
    // False after 100 ms without a stop, which leads to a scrape; true as soon as stop is set,
    // which ends the loop without waiting out the interval.
    while (!cond.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
      // Released during the request so that the main thread can set stop meanwhile.
      lock.unlock();
      try {
        const ZV_Test::HttpAnswer a = ZV_Test::http_request(target, "/metrics");
        (a.status == 200 ? scrapes : failed)++;
      } catch (const std::exception&) {
        // An exception leaving the thread function would terminate the process, so it is counted
        // instead.
        ++failed;
      }
      lock.lock();
    }
  });
  // Joins the scraper also when the measurement throws. Declared last of the shared objects, it is
  // destroyed first, before the mutex, the flag and the services.
  struct StopScraper {
    std::mutex& m;
    std::condition_variable& c;
    bool& s;
    std::thread& t;
    ~StopScraper() {
      {
        std::lock_guard<std::mutex> lock(m);
        s = true;
      }
      c.notify_all();
      t.join();
    }
  } stop_scraper{mutex, cond, stop, scraper};

  const PairResult r =
      measure_full_pair(ctx.options, watched, plain, ctx.client->participants(0));
  Row row = pair_row("full transaction, watched / unwatched", r, "/tx", "/tx");
  row.target = "<= 1.02";
  row.met = r.ratio <= 1.02;
  row.note = std::to_string(scrapes.load()) + " scrapes of /metrics during the run, " +
             std::to_string(failed.load()) + " failed";
  ctx.report.add(row);
}

}  // namespace ZV_BenchDriver
