// ZV_OTS_Vesk_DecisionRedriver: at start, finishes the decisions to commit
// that the decision log holds without an end record (the service stopped
// after deciding, before every participant had heard it).
//
// On a thread of its own, so that the service is ready at once: for each
// decision, commit on every participant it lists (their references as they
// were recorded), again after a pause for those that cannot be reached
// (doubling from 1 s to 60 s), until every one has answered; then the end
// record. A participant that answers with a heuristic has it kept (the
// heuristic hook: a forced record) and is then told to forget it; one whose
// heuristic could not be kept is not told, and reports it again at the next
// start's re-drive (event 212 names an outcome that cannot be known). One
// that no longer exists (OBJECT_NOT_EXIST) is taken to have finished (a
// prepared participant ends only after its decision) and reported (event
// 100).
//
// A decision that is the outcome of its last resource (a
// ZV_OTS_Vesk::LastResource: the log's last_resource record, or this run's
// commit_one_phase that failed without an answer) first asks that resource
// outcome(), each round with the same pauses, until it answers:
// StatusCommitted records the decision to commit (the last_committed hook,
// forced), tells the last resource forget_outcome, and goes on as any
// decision to commit; StatusRolledBack (or StatusNoTransaction) tells the
// participants to roll back instead, then notes the end and tells the last
// resource forget_outcome. Any other status, and any exception (the
// resource's server may be down, or up without its objects yet:
// OBJECT_NOT_EXIST), says nothing: it is asked again next round, and the
// participants hear nothing meanwhile.
//
// Decisions made in this run whose commit did not reach every participant
// come in through add() and are re-driven the same way; the thread runs
// while there is anything to finish and starts again for the next add().
//
// Thread-safe: start() and stop() from the per-ORB state's callbacks only;
// add(), wake() and pending() from any thread.
#ifndef ZV_PLUGIN_DECISION_REDRIVER_H
#define ZV_PLUGIN_DECISION_REDRIVER_H

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "plugin/ParticipantCall.h"

class ZV_OTS_Vesk_DecisionRedriver {
 public:
  // One decision: the log's key of its transaction and its participants'
  // references.
  struct Decision {
    std::string key;
    std::vector<std::string> participants;
    // When not empty: the reference of the last resource whose outcome is
    // the decision, not known yet.
    std::string last;
    // The participants are to roll back (the last resource rolled back);
    // `forget` is then that resource's reference, told forget_outcome once
    // they have.
    bool rollback = false;
    std::string forget;
  };
  // What the re-driver needs from its ORB's state.
  struct Hooks {
    // How a recorded participant is reached, its failures reported and its
    // heuristics kept (ZV_OTS_Vesk_ParticipantCall::Reach).
    ZV_OTS_Vesk_ParticipantCall::Reach reach;
    // Every participant of the decision of `key` has it.
    std::function<void(const std::string& key)> ended;
    // The last resource of the decision of `key` committed: records the
    // decision to commit with `participants` (forced); whether it is
    // durable. Unset: the decision waits for the next start.
    std::function<bool(const std::string& key, const std::vector<std::string>& participants)>
        last_committed;
    // After a round, `left` participants of the decision of `key` have still
    // to answer. May be unset.
    std::function<void(const std::string& key, std::size_t left)> left;
  };

  ZV_OTS_Vesk_DecisionRedriver(std::vector<Decision> decisions, Hooks hooks);
  // Stops and joins the thread (stop()).
  ~ZV_OTS_Vesk_DecisionRedriver();
  ZV_OTS_Vesk_DecisionRedriver(const ZV_OTS_Vesk_DecisionRedriver&) = delete;
  ZV_OTS_Vesk_DecisionRedriver& operator=(const ZV_OTS_Vesk_DecisionRedriver&) = delete;

  // Starts the thread, when there is anything to do. Takes m_mutex.
  void start() ZV_EXCLUDES(m_mutex);
  // Asks the thread to stop (a call under way ends at its call time-out)
  // and joins it. Idempotent. Takes m_mutex.
  void stop() ZV_EXCLUDES(m_mutex);
  // Tries again now instead of after the pause (a participant asked).
  void wake() ZV_EXCLUDES(m_mutex);
  // Re-drives `decision` too (this run's, not delivered to every
  // participant), starting the thread when it is not running; after stop()
  // it is left to the log for the next start.
  void add(Decision decision) ZV_EXCLUDES(m_mutex);
  // How many decisions are still to finish (for tests and the page).
  std::size_t pending() ZV_EXCLUDES(m_mutex);

 private:
  void run() ZV_EXCLUDES(m_mutex);
  // Asks the last resource of `d` for its outcome and turns `d` into a
  // decision to commit or to roll back once it says; false while not.
  bool settle_last(Decision& d);
  // Tells the last resource `text` forget_outcome; failures ignored.
  void forget_last(const std::string& text);

  const Hooks m_hooks;
  // Innermost; guards the fields below but the thread itself.
  ZV_Mutex m_mutex;
  std::condition_variable_any m_wake;  // stop asked; waited on with m_mutex
  std::vector<Decision> m_decisions ZV_GUARDED_BY(m_mutex);  // not finished yet
  std::vector<Decision> m_added ZV_GUARDED_BY(m_mutex);  // by add(), for the next round
  bool m_running ZV_GUARDED_BY(m_mutex) = false;  // the thread runs rounds
  bool m_stop ZV_GUARDED_BY(m_mutex) = false;
  bool m_woken ZV_GUARDED_BY(m_mutex) = false;
  // Started by start() and add(), joined by stop() and by the add() that
  // starts the next one.
  std::thread m_thread;
};

#endif
