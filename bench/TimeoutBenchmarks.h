// The benchmark of the time-outs of a busy service: how late a 1 s
// time-out fires while clients keep the service and the machine busy.
#ifndef ZV_BENCH_TIMEOUT_BENCHMARKS_H
#define ZV_BENCH_TIMEOUT_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// Transactions with a time-out of 1 s, made one every 50 ms by the main
// thread in a service whose tick is 100 ms, each with a resource of the
// driver that notes when its rollback arrives, while the largest --threads
// count of client threads commit full transactions on the same service as
// fast as they can and leave every tenth one (with a resource) to the same
// time-out. The row gives the rollbacks' lateness against creation + 1 s
// (median, max), target 1 s + 2 ticks. Main thread (plus the client
// threads, joined before it returns).
void bench_timeouts(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
