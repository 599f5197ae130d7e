// The transfer benchmark: one UPDATE in each of two PostgreSQL databases
// (TransferDatabases.h: two clusters) per transaction, on 1, 8 and 32
// client threads (1 and 8 with --quick), side by side in one interleaved
// run:
//   - libpq two-phase (LibpqTransfer::two_phase): the ceiling, every row's
//     baseline;
//   - two one-phase commits (LibpqTransfer::one_phase): the floor, not
//     atomic;
//   - Narayana JTA with two pgjdbc XA data sources (bench/java's
//     TransferPeer, one JVM with its default object store and one with its
//     journal store; NarayanaPeer.h starts them), skipped with --quick.
// Adds its rows to ctx.report; main thread only.
#ifndef ZV_BENCH_TRANSFER_BENCHMARKS_H
#define ZV_BENCH_TRANSFER_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

void bench_transfer(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
