// ZV_OTS_Vesk_CrashPoint: places in the file decision log, in the
// two-phase completion and in the database branches where a test can make
// the process die at once, as a crash would, or wait while it breaks
// something else (a database, a connection), to check what the log holds
// and what every participant learns afterwards.
//
// The log's points: "log_mid_write" (half of a batch written),
// "log_after_write_before_sync", "log_after_sync_before_ack" and
// "log_mid_segment_removal" (one segment file deleted, the folder not yet
// synced, any further ones of the same removal still there). The
// recorder's "decision_durable", and the completion's, which the plug-in's
// recorder reaches for the coordinator (coordinator/TwoPhaseCommit.h):
// "before_prepare", "after_prepare", "before_decision", "after_commit",
// "before_end_record", with a last resource "after_last_record" and
// "after_last_commit", and the recorder's "last_record_durable". The
// outcome table of a database committed last (resources/OutcomeTable.h):
// "last_before_commit" and "last_after_commit". The PostgreSQL branches'
// (resources/PostgresBranches.h): "branch_after_prepare" (PREPARE TRANSACTION done, the vote not yet
// returned), "branch_before_commit" (COMMIT PREPARED about to be sent) and
// "branch_after_commit" (COMMIT PREPARED done, the answer not yet
// returned). The account example server's "account_before_branches" (its
// service runs, the objects of its branches do not exist yet).
//
// Off unless the environment variable ZV_OTS_VESK_CRASH_POINT names a
// point, which only the tests' programs set: "NAME" dies the first time
// NAME is reached, "NAME:N" the N-th time. Dying is _exit(kExitStatus):
// no destructor, no flush of the log's buffers, nothing written after.
//
// Pausing is off unless ZV_OTS_VESK_PAUSE_POINT is "NAME:DIR": the first
// time NAME is reached, the process writes DIR/NAME.reached and waits until
// DIR/NAME.go exists (two minutes at most), then goes on (and dies there if
// the crash point names it too). "NAME:DIR:every" pauses every reach
// instead, each on its own thread: each one appends the line "reached" to
// DIR/NAME.reached (one write, so that the lines count the reaches) and
// waits the same way for DIR/NAME.go.
//
// Thread-safe: the variable is read once, on first use; the count is
// atomic.
#ifndef ZV_PLATFORM_BASE_CRASH_POINT_H
#define ZV_PLATFORM_BASE_CRASH_POINT_H

class ZV_OTS_Vesk_CrashPoint {
 public:
  static constexpr int kExitStatus = 86;

  // Pauses here if `name` is the armed pause point, reached the first time
  // (or any time, with ":every");
  // then dies here if `name` is the armed crash point and this is its N-th
  // reach.
  static void reach(const char* name);

  // Whether `name` is armed and its next reach() dies.
  static bool due(const char* name);
};

#endif
