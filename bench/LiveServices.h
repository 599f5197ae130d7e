// The services that hold live transactions (open, with a long time-out)
// for the live benchmarks, and how they are filled.
#ifndef ZV_BENCH_LIVE_SERVICES_H
#define ZV_BENCH_LIVE_SERVICES_H

#include <map>
#include <memory>

#include "bench/BenchOptions.h"
#include "bench/BenchService.h"

namespace ZV_BenchDriver {

// A service that holds live transactions, next to a reference service that
// holds none; both are fresh processes, used by nothing else.
struct LiveServices {
  std::unique_ptr<BenchService> reference;
  std::unique_ptr<BenchService> live;
  long count = 0;           // live transactions in `live`
  long rss_start_kib = 0;   // VmRSS of `live` before the first live transaction
  std::map<long, long> rss_kib;  // VmRSS of `live` when it reached each level
  double create_seconds = 0;     // time spent creating the live transactions
};

const char* const kTickKey = "plugins:ots_vesk:transaction_timeout_period";

// The live services' time-out tick in milliseconds, as configured:
// o.live_tick_ms, else the last --set of kTickKey, else 1000.
long tick_ms(const BenchOptions& o);

// Creates `n` transactions with time-out `timeout` in `s` and leaves them
// open, on o.create_threads threads. Returns the seconds it took. Throws
// as run_threads does.
double create_live(const BenchOptions& o, const BenchService& s, long n, unsigned long timeout);

// Warm-up with as many threads as the creation uses, so that the service's
// connection threads, its time-out thread and its registry exist before it
// is measured: 100 create+commit per thread.
void warm_up_service(const BenchOptions& o, const BenchService& s);

}  // namespace ZV_BenchDriver

#endif
