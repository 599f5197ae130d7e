/*
 * Works through unfinished decisions in rounds on one worker thread, making its remote calls with
 * m_mutex released. run() takes in what add() queued, has settle_last() turn an unknown outcome
 * into commit or rollback, tells each participant through tell_recorded() and stores back what is
 * left. m_running and m_stop, both changed under m_mutex, keep rounds to one thread at a time and
 * let none start after stop().
 */
#include "plugin/DecisionRedriver.h"

#include <CosTransactions.hh>
#include <ZV_OTS_Vesk.hh>

#include <algorithm>
#include <chrono>

#include "platform/orb/MinorCodeNames.h"
#include "platform/base/ThreadName.h"
#include "plugin/ParticipantCall.h"

ZV_OTS_Vesk_DecisionRedriver::ZV_OTS_Vesk_DecisionRedriver(std::vector<Decision> decisions,
                                                           Hooks hooks)
    : m_hooks(std::move(hooks)), m_decisions(std::move(decisions)) {}

ZV_OTS_Vesk_DecisionRedriver::~ZV_OTS_Vesk_DecisionRedriver() { stop(); }

void ZV_OTS_Vesk_DecisionRedriver::start() {
  ZV_MutexLock lock(m_mutex);
  if ((m_decisions.empty() && m_added.empty()) || m_running || m_stop) return;
  m_running = true;
  m_thread = std::thread([this] { run(); });
}

void ZV_OTS_Vesk_DecisionRedriver::add(Decision decision) {
  std::thread finished;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_stop) return;
    m_added.push_back(std::move(decision));
    if (!m_running) {
      // The thread that ended its last round (if any) is joined below.
      finished = std::move(m_thread);
      m_running = true;
      m_thread = std::thread([this] { run(); });
    }
  }
  m_wake.notify_all();
  // The old thread cleared m_running as its last act under the lock, so this join waits only for
  // it to return.
  if (finished.joinable()) finished.join();
}

void ZV_OTS_Vesk_DecisionRedriver::stop() {
  std::thread thread;
  {
    ZV_MutexLock lock(m_mutex);
    m_stop = true;
    // Taking the handle under the lock leaves a later stop() nothing to join. The join itself runs
    // unlocked, because run() needs m_mutex to see m_stop.
    thread = std::move(m_thread);
  }
  m_wake.notify_all();
  if (thread.joinable()) thread.join();
}

void ZV_OTS_Vesk_DecisionRedriver::wake() {
  {
    ZV_MutexLock lock(m_mutex);
    m_woken = true;
  }
  m_wake.notify_all();
}

std::size_t ZV_OTS_Vesk_DecisionRedriver::pending() {
  ZV_MutexLock lock(m_mutex);
  return m_decisions.size() + m_added.size();
}

void ZV_OTS_Vesk_DecisionRedriver::run() {
  ZV_ThreadName::set("zv-redrive");
  std::chrono::seconds pause(1);
  for (;;) {
    std::vector<Decision> round;
    {
      ZV_MutexLock lock(m_mutex);
      if (m_stop) return;
      for (Decision& d : m_added) m_decisions.push_back(std::move(d));
      m_added.clear();
      // A copy, so that m_decisions stays whole during the calls: pending() counts a finished
      // decision until the round ends, and a stop half-way loses none.
      round = m_decisions;
    }
    std::vector<Decision> left;
    for (Decision& d : round) {
      // An unsettled decision goes back whole, with no participant told. Once settled, its `last`
      // is empty and later rounds skip the question.
      if (!d.last.empty() && !settle_last(d)) {
        left.push_back(std::move(d));
        continue;
      }
      std::vector<std::string> unreached;
      for (const std::string& participant : d.participants) {
        {
          ZV_MutexLock lock(m_mutex);
          if (m_stop) return;
        }
        if (ZV_OTS_Vesk_ParticipantCall::tell_recorded(d.key, participant, !d.rollback,
                                                       m_hooks.reach) ==
            ZV_OTS_Vesk_ParticipantCall::Heard::kUnreached) {
          unreached.push_back(participant);
        }
      }
      // A decision that lists no participants ends here too.
      if (unreached.empty()) {
        m_hooks.ended(d.key);
        if (!d.forget.empty()) forget_last(d.forget);
      } else {
        if (m_hooks.left) m_hooks.left(d.key, unreached.size());
        // Only the unreached are told again: with three participants and one of them down, the
        // next round calls one.
        d.participants = std::move(unreached);
        left.push_back(std::move(d));
      }
    }
    // Held from here until the wait, so that add() cannot slip between the empty check and
    // m_running = false: either its decision is seen here, or it finds m_running false and starts
    // a thread.
    ZV_MutexUniqueLock lock(m_mutex);
    m_decisions = std::move(left);
    if (m_decisions.empty() && m_added.empty()) {
      m_running = false;  // the next add() starts another thread
      return;
    }
    if (!m_added.empty()) continue;  // new decisions go out at once
    // The predicate is tested before sleeping, so a wake() that came during the round is not lost:
    // the next round starts at once.
    m_wake.wait_for(lock, pause,
                    [this]() ZV_REQUIRES(m_mutex) { return m_stop || m_woken || !m_added.empty(); });
    // Undisturbed, the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to 60. A
    // wake or a new decision sets the next one back to 1.
    pause = m_woken || !m_added.empty()
                ? std::chrono::seconds(1)
                : std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(60));
    m_woken = false;
  }
}

bool ZV_OTS_Vesk_DecisionRedriver::settle_last(Decision& d) {
  CORBA::Object_var obj = m_hooks.reach.resolve(d.last);
  if (CORBA::is_nil(obj.in())) {
    // Nothing can ever be asked; the participants stay as they are, in
    // sight of an operator, rather than be told a guess.
    m_hooks.reach.report("a recorded last resource reference cannot be read", true);
    return false;
  }
  ZV_OTS_Vesk::LastResource_var last = ZV_OTS_Vesk::LastResource::_unchecked_narrow(obj.in());
  m_hooks.reach.bound_calls(last.in());
  CosTransactions::Status status = CosTransactions::StatusUnknown;
  try {
    status = last->outcome();
  } catch (const CORBA::TRANSIENT&) {
    return false;  // its server is down: asked again next round
  } catch (const CORBA::COMM_FAILURE&) {
    return false;
  } catch (const CORBA::TIMEOUT&) {
    return false;
  } catch (const CORBA::Exception& e) {
    m_hooks.reach.report(ZV_CORBA::describe_exception(e), false);
    return false;
  } catch (...) {
    return false;
  }
  switch (status) {
    case CosTransactions::StatusCommitted:
      // The decision to commit is durable before the last resource may
      // forget the outcome it kept.
      if (!m_hooks.last_committed || !m_hooks.last_committed(d.key, d.participants)) return false;
      forget_last(d.last);
      d.last.clear();
      d.rollback = false;
      return true;
    case CosTransactions::StatusRolledBack:
    case CosTransactions::StatusNoTransaction:
      d.rollback = true;
      // A moved-from string has no specified content. The clear() makes `last` surely empty, which
      // is what run() tests.
      d.forget = std::move(d.last);
      d.last.clear();
      return true;
    default:
      return false;  // still committing: asked again next round
  }
}

void ZV_OTS_Vesk_DecisionRedriver::forget_last(const std::string& text) {
  CORBA::Object_var obj = m_hooks.reach.resolve(text);
  if (CORBA::is_nil(obj.in())) return;
  ZV_OTS_Vesk::LastResource_var last = ZV_OTS_Vesk::LastResource::_unchecked_narrow(obj.in());
  m_hooks.reach.bound_calls(last.in());
  try {
    last->forget_outcome();
  } catch (const CORBA::Exception& e) {
    m_hooks.reach.report(ZV_CORBA::describe_exception(e), false);
  } catch (...) {
  }
}
