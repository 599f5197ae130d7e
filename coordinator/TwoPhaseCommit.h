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
// A test can make the process die at named points of a completion (see
// Host::crash_point): "before_prepare" (once, before any prepare goes out),
// "after_prepare" (each time a prepare returned a vote), "before_decision"
// (the votes are in, the decision not yet recorded), "after_commit" (each
// time a commit returned) and "before_end_record" (every prepared resource
// committed, the end not yet noted).
//
// Not thread-safe: one completion of one transaction runs it, under no lock
// (its host takes its own lock for what it keeps).
#ifndef ZV_COORDINATOR_TWO_PHASE_COMMIT_H
#define ZV_COORDINATOR_TWO_PHASE_COMMIT_H

#include <CosTransactions.hh>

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
  };

  // Completes `resources` (in registration order): commits when `commit`,
  // else rolls back. Never raises: every failure ends in the result.
  static Result run(const std::vector<CosTransactions::Resource_ptr>& resources, bool commit,
                    Host& host);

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
