// The benchmark of the database resources: a deposit (one UPDATE) in a
// transaction of the service, its database transaction joined through
// ZV_Resources::ConnectionPool, against the same UPDATE in a local database
// transaction without the service. Adds its rows to ctx.report; main
// thread only.
#ifndef ZV_BENCH_RESOURCE_BENCHMARKS_H
#define ZV_BENCH_RESOURCE_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// One row for SQLite (a file in WAL mode, in a temporary folder) and one
// for PostgreSQL (a throw-away durable server the benchmark starts; the
// row says it was skipped when the server programs are not installed).
void bench_resources(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
