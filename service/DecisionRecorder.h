// ZV_OTS_Vesk_DecisionRecorder: where a coordinator makes its decision to
// commit a transaction of several participants durable before it tells any
// of them, and notes when every participant has its decision.
//
// Presumed abort: nothing is recorded for a rollback, nor for a
// transaction whose one updating participant commits in one phase. After a
// crash, a decision without an end record is re-driven, and a participant
// asking about a transaction with no decision is told it rolled back.
// The per-ORB state implements it over the decision log; tests give a fake.
#ifndef ZV_SERVICE_DECISION_RECORDER_H
#define ZV_SERVICE_DECISION_RECORDER_H

#include <CosTransactions.hh>

#include <cstddef>
#include <string>
#include <vector>

class ZV_OTS_Vesk_DecisionRecorder {
 public:
  // What became of a decision to record.
  enum class Recorded {
    kDurable,     // on disk: the participants may be told to commit
    kNotWritten,  // nothing was written (the log was fenced before): roll back
    kInDoubt,     // the write failed half-way: it may be found after a restart,
                  // so the participants must be told neither outcome
  };
  // Makes the decision to commit `otid` with the prepared `participants`
  // (their references, stringified) durable. May wait to share one forced
  // write with other transactions' decisions. Thread-safe; called under no
  // lock of the caller.
  virtual Recorded record_commit(const CosTransactions::otid_t& otid,
                                 const std::vector<std::string>& participants) = 0;
  // Makes durable (forced) that the outcome of `otid` is the outcome of its
  // last resource `last` (a ZV_OTS_Vesk::LastResource, its reference
  // stringified), with the prepared `participants` that wait for it, before
  // `last` is told to commit. A later record_commit of `otid` supersedes
  // it; record_end ends it. Until either, a participant asking about `otid`
  // learns that the outcome is not known yet, and a restarted service asks
  // `last`. Returns as record_commit; the default writes nothing.
  // Thread-safe; called under no lock of the caller.
  virtual Recorded record_last(const CosTransactions::otid_t& otid, const std::string& last,
                               const std::vector<std::string>& participants) {
    return Recorded::kNotWritten;
  }
  // The commit_one_phase of the last resource of `otid` (recorded by
  // record_last) did not say what became of it: keeps asking `last` for
  // its outcome, in the background, and tells `participants` (stringified
  // references) the same once it answers committed or rolled back, then
  // notes the end. Thread-safe; returns at once. The default does nothing
  // (the record is re-driven at the next start).
  virtual void ask_last_later(const CosTransactions::otid_t& otid, const std::string& last,
                              const std::vector<std::string>& participants) {}
  // Makes the commit vote of the imported transaction `otid` durable before
  // it is given: the `participants` it prepared, the `superior` recovery
  // coordinator to ask for the outcome and the `self` resource to ask with
  // (references, stringified), so that a restarted service can finish
  // them. Returns as record_commit; anything but kDurable means the vote
  // must not be given. Thread-safe; called under no lock of the caller.
  virtual Recorded record_prepared(const CosTransactions::otid_t& otid, const std::string& superior,
                                   const std::string& self,
                                   const std::vector<std::string>& participants) = 0;
  // Notes that every participant of `otid` has its decision (not forced:
  // a crash before it is written re-drives the commit, which the
  // participants answer again). Ends a recorded vote the same way.
  // Thread-safe.
  virtual void record_end(const CosTransactions::otid_t& otid) = 0;
  // The decision to commit `otid`, recorded, did not reach `participants`
  // (their references, stringified) in the completion's own tries: keeps
  // sending it, in the background, until each one has it, then notes the
  // end. A participant that asks meanwhile learns that it committed.
  // Thread-safe; returns at once.
  virtual void deliver_later(const CosTransactions::otid_t& otid,
                             const std::vector<std::string>& participants) = 0;
  // A test may make the process die at `name`, a point of the two-phase
  // completion (coordinator/TwoPhaseCommit.h): the plug-in's recorder does
  // when the test's environment names that point
  // (platform/base/CrashPoint.h). Does nothing by default.
  virtual void crash_point(const char* name) { static_cast<void>(name); }

  // `participant` (its reference, stringified) reported the heuristic
  // `name` ("HeuristicMixed", ...) for `otid` in a second phase. Makes it
  // durable (forced), to be shown until an operator clears it, before the
  // participant is told to forget it; the transaction's end is then not
  // written while the heuristic is kept. Returns whether the participant
  // may be told to forget it: false when it could not be written (the log
  // is fenced): the participant keeps its heuristic and reports it again
  // when the decision is re-driven after a restart. Thread-safe; blocks
  // for one flush; called under no lock of the caller. The default keeps
  // nothing and lets the participant forget.
  virtual bool record_heuristic(const CosTransactions::otid_t& otid,
                                const std::string& participant, const char* name) {
    return true;
  }
  // The superior of the imported `otid` forgot the heuristic it heard:
  // every heuristic kept for `otid` is cleared (and its end written when
  // nothing else of it is live). Thread-safe; does not wait for the disk.
  virtual void forget_heuristics(const CosTransactions::otid_t& otid) {}
  // The second phase of `otid` ended with `unreached` participants that
  // did not get the decision: it stays without an end (re-driven at the
  // next start) and is shown in doubt. Thread-safe.
  virtual void record_unreached(const CosTransactions::otid_t& otid, std::size_t unreached) {}
  // The imported `otid` voted to commit and waits for its superior; it
  // ended. Thread-safe; take only innermost locks (callable under the
  // transaction's lock).
  virtual void subordinate_prepared(const CosTransactions::otid_t& otid) {}
  virtual void subordinate_ended(const CosTransactions::otid_t& otid) {}

 protected:
  ~ZV_OTS_Vesk_DecisionRecorder() = default;
};

#endif
