// The benchmark of watching the service: what counting every transaction
// and serving its HTTP endpoint cost.
#ifndef ZV_BENCH_WATCH_BENCHMARKS_H
#define ZV_BENCH_WATCH_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// The full transaction (as the transaction row) against a service that
// counts it and whose HTTP endpoint is scraped (/metrics) every 100 ms by
// a thread of the driver, against the same against a service with the
// counting off and no endpoint, interleaved; target ratio 1.02. Main
// thread (plus the scraper, which it stops before returning).
void bench_watch(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
