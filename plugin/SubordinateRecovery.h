// ZV_OTS_Vesk_SubordinateRecovery: at start, finishes the imported
// transactions whose vote to commit the decision log holds without an end
// (the service stopped after its subordinate had voted, before every
// prepared participant had its outcome).
//
// Only the superior decides. On a thread of its own, so that the service is
// ready at once, it asks each one's superior (replay_completion on the
// recorded recovery coordinator, with the recorded interposed resource): an
// answer that it committed (StatusCommitted, StatusCommitting) commits the
// participants; one that it rolled back (StatusRolledBack,
// StatusRollingBack, StatusMarkedRollback) or knows no such transaction
// (StatusNoTransaction, OBJECT_NOT_EXIST) rolls them back; any other answer
// or failure leaves them prepared, to ask again after a pause that doubles
// from 1 s to 60 s. A superior that calls the interposed resource's old
// reference meanwhile (the default servant passes its commit or rollback
// on through complete()) decides at once. Once every participant has its
// outcome the end record is written.
//
// Thread-safe. m_mutex is innermost: no call and no hook runs under it.
#ifndef ZV_PLUGIN_SUBORDINATE_RECOVERY_H
#define ZV_PLUGIN_SUBORDINATE_RECOVERY_H

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "plugin/ParticipantCall.h"

class ZV_OTS_Vesk_SubordinateRecovery {
 public:
  // One recorded vote: the log's key of its transaction, the superior's
  // recovery coordinator, the interposed resource that stands for it there,
  // and the prepared participants (references as text).
  struct Vote {
    std::string key;
    std::string superior;
    std::string self;
    std::vector<std::string> participants;
  };
  // What it needs from its ORB's state.
  struct Hooks {
    // How a superior or a recorded participant is reached, failures
    // reported and heuristics kept (ZV_OTS_Vesk_ParticipantCall::Reach).
    ZV_OTS_Vesk_ParticipantCall::Reach reach;
    // Every participant of `key` has its outcome: the end record.
    std::function<void(const std::string& key)> ended;
  };

  // Keeps `votes` and `hooks`; asks nothing before start().
  ZV_OTS_Vesk_SubordinateRecovery(std::vector<Vote> votes, Hooks hooks);
  // stop().
  ~ZV_OTS_Vesk_SubordinateRecovery();
  ZV_OTS_Vesk_SubordinateRecovery(const ZV_OTS_Vesk_SubordinateRecovery&) = delete;
  ZV_OTS_Vesk_SubordinateRecovery& operator=(const ZV_OTS_Vesk_SubordinateRecovery&) = delete;

  // Starts the thread when there is anything to finish (once; not after
  // stop()).
  void start() ZV_EXCLUDES(m_mutex);
  // Ends the thread after the call it is making; what is left stays in the
  // log for the next start. Idempotent.
  void stop() ZV_EXCLUDES(m_mutex);

  // What a superior's commit (`commit`) or rollback of the transaction of
  // `key` came to.
  enum class Completed {
    kDone,       // every participant has that outcome now: answer normally
    kNotHere,    // no recorded vote of that key is left to finish
    kConflict,   // the superior said the other outcome before: a heuristic
    kUnreached,  // some participant could not be told yet (it will be): ask again
    kBusy,       // the service is stopping with the participants being told: ask again
  };
  // Tells the participants of `key` the superior's outcome now, on the
  // caller's thread, after waiting for a call the thread is making about
  // it to end. Any thread.
  Completed complete(const std::string& key, bool commit) ZV_EXCLUDES(m_mutex);

  // What is known of `key`.
  enum class Known { kNotHere, kUndecided, kCommit, kRollback };
  Known known(const std::string& key) ZV_EXCLUDES(m_mutex);

  // Votes not finished yet.
  std::size_t pending() ZV_EXCLUDES(m_mutex);

 private:
  struct Entry {
    Vote vote;
    std::optional<bool> outcome;  // the superior's, once known
    bool busy = false;            // someone is telling the participants
  };
  void run() ZV_EXCLUDES(m_mutex);
  // The superior's outcome for `vote`, if it gives one.
  std::optional<bool> ask(const Vote& vote);
  // Tells `participants` of `key` the outcome; returns those not reached.
  std::vector<std::string> tell(const std::string& key,
                                const std::vector<std::string>& participants, bool commit);
  // After telling: keeps those `left` for later, or ends the vote.
  void settle(const std::string& key, std::vector<std::string> left) ZV_EXCLUDES(m_mutex);

  const Hooks m_hooks;
  ZV_Mutex m_mutex;  // innermost
  // Stop asked, or a claim ended; waited on with m_mutex.
  std::condition_variable_any m_wake;
  std::map<std::string, Entry> m_entries ZV_GUARDED_BY(m_mutex);
  bool m_stop ZV_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;  // started and joined by start() and stop()
};

#endif
