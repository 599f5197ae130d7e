/*
 * Carries each recorded vote to its end from two sides: the loop in run() and a superior's call
 * through complete(). Either side claims an entry by setting busy under m_mutex, releases the
 * lock, calls out through tell(), and gives the claim back in settle(), which erases the entry or
 * keeps the participants still to be told. An outcome once stored in an entry is never changed, so
 * later rounds repeat the same one.
 */
#include "plugin/SubordinateRecovery.h"

#include <CosTransactions.hh>

#include <algorithm>
#include <chrono>

#include "plugin/ParticipantCall.h"
#include "platform/base/ThreadName.h"

ZV_OTS_Vesk_SubordinateRecovery::ZV_OTS_Vesk_SubordinateRecovery(std::vector<Vote> votes,
                                                                 Hooks hooks)
    : m_hooks(std::move(hooks)) {
  ZV_MutexLock lock(m_mutex);
  for (Vote& v : votes) {
    std::string key = v.key;
    // Votes that share a key end as one entry, which holds the later vote.
    m_entries[key].vote = std::move(v);
  }
}

ZV_OTS_Vesk_SubordinateRecovery::~ZV_OTS_Vesk_SubordinateRecovery() { stop(); }

void ZV_OTS_Vesk_SubordinateRecovery::start() {
  ZV_MutexLock lock(m_mutex);
  // A thread that has returned from run() stays joinable until stop() joins it, so a finished
  // recovery is not started a second time.
  if (m_entries.empty() || m_thread.joinable() || m_stop) return;
  m_thread = std::thread([this] { run(); });
}

void ZV_OTS_Vesk_SubordinateRecovery::stop() {
  {
    ZV_MutexLock lock(m_mutex);
    // Set under the mutex so that a waiter cannot miss it between testing m_stop and going to
    // sleep. The join comes after the lock is released, because run() needs the mutex to see the
    // flag and return.
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::size_t ZV_OTS_Vesk_SubordinateRecovery::pending() {
  ZV_MutexLock lock(m_mutex);
  return m_entries.size();
}

ZV_OTS_Vesk_SubordinateRecovery::Known ZV_OTS_Vesk_SubordinateRecovery::known(
    const std::string& key) {
  ZV_MutexLock lock(m_mutex);
  auto found = m_entries.find(key);
  if (found == m_entries.end()) return Known::kNotHere;
  if (!found->second.outcome) return Known::kUndecided;
  // A decided answer does not mean delivered: the outcome is stored before the participants are
  // told.
  return *found->second.outcome ? Known::kCommit : Known::kRollback;
}

ZV_OTS_Vesk_SubordinateRecovery::Completed ZV_OTS_Vesk_SubordinateRecovery::complete(
    const std::string& key, bool commit) {
  std::vector<std::string> participants;
  {
    ZV_MutexUniqueLock lock(m_mutex);
    // The thread (or another call of the superior's) has it: wait for that
    // call to end, which each call's time-out bounds.
    auto found = m_entries.find(key);
    while (found != m_entries.end() && found->second.busy && !m_stop) {
      m_wake.wait(lock);
      // The lock was free during the wait and settle() may have erased the entry, so the old
      // iterator cannot be used again.
      found = m_entries.find(key);
    }
    if (found == m_entries.end()) return Completed::kNotHere;
    Entry& e = found->second;
    if (e.outcome && *e.outcome != commit) return Completed::kConflict;
    if (e.busy) return Completed::kBusy;  // stopping
    e.busy = true;
    // Stored together with the claim, so that if a participant stays unreached, run() repeats this
    // outcome without asking the superior.
    e.outcome = commit;
    participants = e.vote.participants;
  }
  std::vector<std::string> left = tell(key, participants, commit);
  const bool done = left.empty();
  settle(key, std::move(left));
  return done ? Completed::kDone : Completed::kUnreached;
}

std::optional<bool> ZV_OTS_Vesk_SubordinateRecovery::ask(const Vote& vote) {
  CORBA::Object_var obj = m_hooks.reach.resolve(vote.superior);
  if (CORBA::is_nil(obj.in())) return std::nullopt;  // it may still call us
  // An unchecked narrow sends no type query, which would otherwise go out before bound_calls and
  // outside the try block.
  CosTransactions::RecoveryCoordinator_var rc =
      CosTransactions::RecoveryCoordinator::_unchecked_narrow(obj.in());
  m_hooks.reach.bound_calls(rc.in());
  obj = m_hooks.reach.resolve(vote.self);
  CosTransactions::Resource_var self = CosTransactions::Resource::_unchecked_narrow(obj.in());
  try {
    switch (rc->replay_completion(self.in())) {
      case CosTransactions::StatusCommitted:
      case CosTransactions::StatusCommitting:
        return true;
      case CosTransactions::StatusRolledBack:
      case CosTransactions::StatusRollingBack:
      case CosTransactions::StatusMarkedRollback:
      case CosTransactions::StatusNoTransaction:
        return false;
      default:
        return std::nullopt;  // still deciding, or an answer that says nothing
    }
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    return false;  // no such transaction there: nothing was decided to commit
  } catch (...) {
    // NotPrepared (the superior did not get the vote and will roll back,
    // or ask again), and failures to reach it: ask again later.
    return std::nullopt;
  }
}

std::vector<std::string> ZV_OTS_Vesk_SubordinateRecovery::tell(
    const std::string& key, const std::vector<std::string>& participants, bool commit) {
  std::vector<std::string> left;
  for (const std::string& participant : participants) {
    // One unreached participant does not stop the loop; any answer other than kUnreached counts as
    // told. With three participants and only the second unreached, left holds just that one.
    if (ZV_OTS_Vesk_ParticipantCall::tell_recorded(key, participant, commit, m_hooks.reach) ==
        ZV_OTS_Vesk_ParticipantCall::Heard::kUnreached) {
      left.push_back(participant);
    }
  }
  return left;
}

void ZV_OTS_Vesk_SubordinateRecovery::settle(const std::string& key,
                                             std::vector<std::string> left) {
  bool ended = false;
  {
    ZV_MutexLock lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return;
    if (left.empty()) {
      m_entries.erase(found);
      ended = true;
    } else {
      // Only these are told in the next round; outcome stays in the entry.
      found->second.vote.participants = std::move(left);
      found->second.busy = false;
    }
  }
  m_wake.notify_all();  // a superior's call may wait for the claim
  // Runs after the entry is erased and the lock released, so known() can already answer kNotHere
  // while the hook is still at work.
  if (ended) m_hooks.ended(key);
}

void ZV_OTS_Vesk_SubordinateRecovery::run() {
  ZV_ThreadName::set("zv-vote-recover");
  std::chrono::seconds pause(1);
  for (;;) {
    std::vector<std::string> keys;
    {
      ZV_MutexLock lock(m_mutex);
      if (m_stop) return;
      // Keys are copied because entries may go or be claimed while calls are out; each is looked
      // up again before use.
      for (const auto& [key, entry] : m_entries) {
        if (!entry.busy) keys.push_back(key);
      }
    }
    bool progress = false;
    for (const std::string& key : keys) {
      Vote vote;
      std::optional<bool> outcome;
      {
        ZV_MutexLock lock(m_mutex);
        if (m_stop) return;
        auto found = m_entries.find(key);
        if (found == m_entries.end() || found->second.busy) continue;
        found->second.busy = true;
        vote = found->second.vote;
        outcome = found->second.outcome;
      }
      if (!outcome) outcome = ask(vote);
      // Starting from the full list means that a round without an outcome drops no participant.
      std::vector<std::string> left = vote.participants;
      if (outcome) {
        {
          ZV_MutexLock lock(m_mutex);
          auto found = m_entries.find(key);
          // Only a superior's call can have decided meanwhile, and the
          // claim kept it out: the entry is there, undecided or as asked.
          if (found != m_entries.end() && !found->second.outcome) found->second.outcome = outcome;
        }
        left = tell(key, vote.participants, *outcome);
        // Progress means a participant was reached, for example three before and one left;
        // learning the outcome alone does not count.
        progress = progress || left.size() < vote.participants.size();
      }
      settle(key, std::move(left));
    }
    ZV_MutexUniqueLock lock(m_mutex);
    if (m_entries.empty()) return;
    if (progress) pause = std::chrono::seconds(1);
    // settle() notifies m_wake too, but the predicate lets only a stop cut the pause short.
    // Without progress the pauses run 1, 2, 4, 8, 16, 32, then 60 seconds; progress brings the
    // next one back to 1.
    m_wake.wait_for(lock, pause, [this]() ZV_REQUIRES(m_mutex) { return m_stop; });
    pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(60));
  }
}
