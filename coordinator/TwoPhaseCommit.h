// ZV_OTS_Vesk_TwoPhaseCommit: the completion of a transaction with several
// resources, under presumed abort.
//
// Commit: prepare on every resource; a resource that votes VoteReadOnly
// drops out; any VoteRollback or failure rolls back every other resource
// that may have prepared, and nothing is recorded. When exactly one
// resource voted to commit it is committed at once, with nothing recorded
// (no one else can disagree with it). Otherwise the decision is recorded
// (forced) before any commit, then every prepared resource is committed,
// then the end is noted (unforced); the resources a commit did not reach
// after a few tries are handed to the host, which goes on sending it and
// notes the end once each has it. Rollback: rollback on every resource.
//
// The calls of one phase go out together, to resources of this process as
// to those of others: each but the last is handed to one of the process's
// call workers (ZV_OTS_Vesk_CallWorkers: kept threads, so a call costs a
// wake-up, not a thread's start), the last runs on the caller's thread; a
// handed call that no worker has begun when the caller's own is done is
// taken back and made on the caller's thread (so resources that answer at
// once cost no wait for a wake-up); a single call runs on the caller's
// thread. A colocated resource may wait on the network too (a database
// branch's PREPARE and COMMIT PREPARED), so its calls are not made one
// after another. Each call is bounded by the time-out set on the
// resource's reference at registration.
//
// Heuristics of the second phase are combined: some resources committed
// and some rolled back is HeuristicMixed, an outcome that cannot be known
// (a resource that failed after its commit vote) is HeuristicHazard; every
// resource that reported a heuristic is told to forget it once its host has
// kept it (keep_heuristic), and is not told when the host could not.
//
// A last resource (ZV_OTS_Vesk::LastResource: one that cannot prepare,
// given apart from the others) is committed in one phase once the others
// have prepared, and its answer is the decision:
//   - a rollback vote or a failed prepare rolls back the others and it;
//   - every other resource read-only: it is committed in one phase alone
//     (as a transaction's single resource is), nothing recorded;
//   - else the host records (forced, record_last) that the decision is the
//     last resource's outcome, with the prepared resources and it; a
//     record not written (or in doubt) rolls back all: the last resource
//     commits only on commit_one_phase, so a record found later asks it
//     and learns that it rolled back. Then commit_one_phase:
//       returns: committed. The decision to commit is
//         recorded (record_commit, forced), the prepared resources commit
//         as above, and the last resource is told forget_outcome (its kept
//         outcome is no longer needed once a decision record names the
//         others). A decision record that could not be written leaves the
//         last record as the decision: the others commit all the same, the
//         last resource keeps its outcome and no end is noted (the next
//         start asks it again).
//       TRANSACTION_ROLLEDBACK: the others roll back, the end is noted,
//         the last resource forgets its outcome.
//       anything else (HeuristicHazard, COMM_FAILURE, TIMEOUT, ...): the
//         outcome is unknown. The host keeps asking the
//         last resource for it (ask_last_later) and tells the others only
//         once it says committed or rolled back; the completion ends as
//         kHazard with `last_in_doubt`.
//   While the last resource commits, the transaction stays StatusPrepared:
//   a prepared resource that asks then is told to wait, never an outcome.
//
// A test can make the process die at named points of a completion (see
// Host::crash_point): "before_prepare" (once, before any prepare goes out),
// "after_prepare" (each time a prepare returned a vote), "before_decision"
// (the votes are in, the decision not yet recorded), "after_commit" (each
// time a commit returned) and "before_end_record" (every prepared resource
// committed, the end not yet noted); with a last resource also
// "after_last_record" (the record that the decision is its outcome is
// durable, commit_one_phase not yet sent) and "after_last_commit" (its
// commit_one_phase returned, the decision to commit not yet recorded).
//
// Not thread-safe: one completion of one transaction runs it, under no lock
// (its host takes its own lock for what it keeps).
#ifndef ZV_COORDINATOR_TWO_PHASE_COMMIT_H
#define ZV_COORDINATOR_TWO_PHASE_COMMIT_H

#include <CosTransactions.hh>
#include <ZV_OTS_Vesk.hh>

#include <string>
#include <vector>

class ZV_OTS_Vesk_TwoPhaseCommit {
 public:
  // What the completion needs of its transaction; each called without the
  // transaction's lock.
  class Host {
   public:
    // Whether the next call on `resource` may be made (the shut-down's
    // deadline); a call not made counts as a failure of that resource.
    virtual bool may_call(CORBA::Object_ptr resource) = 0;
    // The transaction's status changes to `status` (StatusPreparing,
    // StatusPrepared, StatusCommitting, StatusRollingBack).
    virtual void phase(CosTransactions::Status status) = 0;
    // Makes the decision to commit with `prepared` durable (see
    // ZV_OTS_Vesk_DecisionRecorder): not written rolls back; in doubt tells
    // the prepared resources nothing and ends as HeuristicHazard.
    enum class Recorded { kDurable, kNotWritten, kInDoubt };
    virtual Recorded record_commit(const std::vector<CosTransactions::Resource_ptr>& prepared) = 0;
    // Makes durable (forced) that the decision is the outcome of `last`,
    // with the `prepared` resources that wait for it; before `last` is told
    // to commit. The default writes nothing (the transaction rolls back).
    virtual Recorded record_last(const std::vector<CosTransactions::Resource_ptr>& prepared,
                                 ZV_OTS_Vesk::LastResource_ptr last) {
      return Recorded::kNotWritten;
    }
    // After record_last was durable, the commit_one_phase of `last` failed
    // with `what` without saying what became of it: the host keeps asking
    // `last` for its outcome and then tells `prepared` the same. The
    // default does nothing (the record stays for the next start).
    virtual void ask_last_later(const std::vector<CosTransactions::Resource_ptr>& prepared,
                                ZV_OTS_Vesk::LastResource_ptr last, const std::string& what) {}
    // Every prepared resource has its decision.
    virtual void record_end() = 0;
    // The recorded decision did not reach `undelivered` (the completion's
    // own tries are spent): the host keeps sending it until each one has
    // it, and then notes the end.
    virtual void deliver_later(const std::vector<CosTransactions::Resource_ptr>& undelivered) = 0;
    // A call on `resource` failed with `what`, in the commit (`commit`) or
    // rollback phase (events 100 and 101).
    virtual void report_failure(bool commit, CosTransactions::Resource_ptr resource,
                                const std::string& what) = 0;
    // `resource` reported the heuristic `name` ("HeuristicCommit", ...).
    virtual void report_heuristic(CosTransactions::Resource_ptr resource, const char* name) = 0;
    // Keeps what an operator must see of that heuristic of the second phase
    // (durably), before `resource` is told to forget it; whether it was
    // kept. False: the resource is not told to forget, keeps its heuristic
    // and reports it again. The default keeps nothing and lets it forget.
    virtual bool keep_heuristic(CosTransactions::Resource_ptr resource, const char* name) {
      return true;
    }
    // The completion has reached the point `name` (see above). A host that
    // serves a test may end the process here, as a crash would (the plug-in's
    // does, through platform/base/CrashPoint.h); a unit test's host may only
    // note the point. By default nothing happens.
    virtual void crash_point(const char* name) { static_cast<void>(name); }

   protected:
    ~Host() = default;
  };

  // How the completion ended.
  enum class Outcome {
    kCommitted,   // every resource committed (or was read-only)
    kRolledBack,  // every resource rolled back (or was read-only)
    kMixed,       // after the commit decision, some committed, some rolled back
    kHazard,      // after the commit decision, an outcome is unknown
  };
  struct Result {
    Outcome outcome = Outcome::kRolledBack;
    bool decided_commit = false;  // the second phase was told to commit
    bool not_durable = false;     // rolled back: the decision could not be recorded
    std::size_t unreached = 0;    // after the decision to commit: resources it did not reach
    std::string failure;          // what made a commit roll back, if anything
    // kHazard: the last resource's outcome is unknown and is asked later.
    bool last_in_doubt = false;
  };

  // Completes `resources` (in registration order) and `last` when it is
  // not nil (see above): commits when `commit`, else rolls back. Never
  // raises: every failure ends in the result.
  static Result run(const std::vector<CosTransactions::Resource_ptr>& resources, bool commit,
                    Host& host,
                    ZV_OTS_Vesk::LastResource_ptr last = ZV_OTS_Vesk::LastResource::_nil());

  // The two phases apart, for a subordinate whose superior decides.
  enum class Vote { kCommit, kRollback, kReadOnly };
  // Prepares `resources`. On a rollback vote or a failure, rolls back those
  // that may have prepared and returns kRollback (`failure` says why);
  // kReadOnly when every one was read-only; else kCommit, with `prepared`
  // the indices of those that voted to commit. Records nothing.
  static Vote prepare(const std::vector<CosTransactions::Resource_ptr>& resources, Host& host,
                      std::vector<std::size_t>& prepared, std::string& failure);
  // Commits (or, when not `commit`, rolls back) `prepared`, every one of
  // which voted to commit; combines the heuristics as run() does. When the
  // vote was `recorded`, notes the end (record_end) once every resource
  // has heard the outcome; records nothing else.
  static Result complete_prepared(const std::vector<CosTransactions::Resource_ptr>& prepared,
                                  bool commit, bool recorded, Host& host);
};

#endif
