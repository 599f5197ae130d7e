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
//     journal store; NarayanaPeer.h starts them), skipped with --quick;
//   - the service in process: ots-vesk-bench-transfer, the plug-in in
//     two-phase mode with two two-phase ConnectionPools (TransferPools.h);
//   - the daemon (TwoPhaseDaemon.h) as coordinator, ots-vesk-bench-transfer
//     --serve as the application server that holds the pools, and
//     ots-vesk-bench-transfer-client beginning and committing at the daemon
//     (RoundPeer.h drives both helper programs);
// then the recovery of transfers left in doubt (TransferRecovery.h, on
// clusters of its own: --recovery of them, 1000, or 100 with --quick) and
// the balance check of every side. Adds its rows to ctx.report; main thread only.
#ifndef ZV_BENCH_TRANSFER_BENCHMARKS_H
#define ZV_BENCH_TRANSFER_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

void bench_transfer(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
