// The benchmarks of watching the service: what counting every transaction
// and serving its HTTP endpoint cost, and what looking up one transaction
// costs among many.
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

// GET /transactions/OTID of one live transaction in a service holding the
// last --live level of live transactions besides, against the same GET in
// a service holding only that one; then create + commit in the crowded
// service while a thread of the driver repeats that GET, against the same
// with no GET, in turns (mean and slowest). Main thread (plus the thread
// that GETs, which it stops before returning).
void bench_watch_lookup(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
