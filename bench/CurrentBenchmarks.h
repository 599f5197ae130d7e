// The benchmark of a transaction that travels with a request: a client
// without the service begins it through Current at the service process,
// makes one request to a server with the service (the driver), and
// commits.
#ifndef ZV_BENCH_CURRENT_BENCHMARKS_H
#define ZV_BENCH_CURRENT_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// Starts ots-vesk-bench-current (beside the service program) against the
// service's factory and a transactional Pinger of the driver's, which
// imports each transaction (recreate, register_resource) and is committed
// by it (commit_one_phase). Reports begin + ping() + commit against the
// same ping() without a transaction, and the round trips per transaction
// besides the request: the client's own (counted by the client) and the
// driver's with the service (counted by the driver's ORB). Main thread.
void bench_current(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
