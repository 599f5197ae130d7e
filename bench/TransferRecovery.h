// The transfer group's recovery row: how long the service, restarted,
// takes to end the PostgreSQL branches of transfers left in doubt by a
// crash (the decision to commit recorded, both branches prepared, the
// second phase not delivered).
//
// Two fresh clusters of their own (TransferDatabases.h, with room for as
// many prepared transactions and connections as transfers in doubt). A
// first ots-vesk-bench-transfer (the plug-in in two-phase mode, its two
// pools in two-phase mode, a fixed endpoint, a log folder of the row's)
// runs with the pause point branch_before_commit armed for every reach
// (platform/base/CrashPoint.h): `in_doubt` threads each make one transfer,
// whose commit stops just before COMMIT PREPARED of each of its two
// branches (the coordinator sends both commits at once), after the
// decision was forced. Once every one is there (the pause file's lines,
// two per transfer), SIGKILL, and both databases must list `in_doubt` prepared
// transactions, and ots-vesk-log must list `in_doubt` decisions without an
// end record in the folder. Then the same program starts again on the same folder,
// node and endpoint, without the pause point; the value is the time from
// that start until pg_prepared_xacts is empty on both databases (polled
// every 20 ms), given up after `give_up`. The note adds when every end
// record of the coordinator was on disk (the crashed run's segment files
// removed, as the recovery row sees it; within the same limit); then a
// graceful stop, after which the log is listed again.
//
// Main thread only; owns its clusters and processes for the call.
#ifndef ZV_BENCH_TRANSFER_RECOVERY_H
#define ZV_BENCH_TRANSFER_RECOVERY_H

#include <chrono>
#include <string>

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// What the row found, for the group's balance check.
struct TransferRecoveryCheck {
  bool ran = false;           // the clusters started and the crash was made
  long moved[2] = {0, 0};     // the two databases' sums afterwards
  long prepared[2] = {0, 0};  // prepared transactions left on each
  long in_doubt = 0;
  long undone_after = -1;     // decisions without an end record after the stop (-1: not known)
};

// Adds the row "transfer recovery, N in doubt" to ctx.report and returns
// what the balance check needs. Throws std::runtime_error when a step did
// not work (the caller reports it).
TransferRecoveryCheck bench_transfer_recovery(Context& ctx, long in_doubt,
                                              std::chrono::seconds give_up);

}  // namespace ZV_BenchDriver

#endif
