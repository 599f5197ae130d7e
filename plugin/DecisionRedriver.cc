#include "plugin/DecisionRedriver.h"

#include <CosTransactions.hh>

#include <algorithm>
#include <chrono>

#include "platform/orb/MinorCodeNames.h"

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
  std::thread ended;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_stop) return;
    m_added.push_back(std::move(decision));
    m_woken = true;
    if (!m_running) {
      // The last thread found nothing left and ended (or none ran yet).
      ended = std::move(m_thread);
      m_running = true;
      m_thread = std::thread([this] { run(); });
    }
  }
  m_wake.notify_all();
  if (ended.joinable()) ended.join();
}

void ZV_OTS_Vesk_DecisionRedriver::stop() {
  {
    ZV_MutexLock lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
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
  std::chrono::seconds pause(1);
  for (;;) {
    std::vector<Decision> round;
    {
      ZV_MutexLock lock(m_mutex);
      if (m_stop) return;
      for (Decision& d : m_added) m_decisions.push_back(std::move(d));
      m_added.clear();
      round = m_decisions;
    }
    std::vector<Decision> left;
    for (Decision& d : round) {
      std::vector<std::string> unreached;
      for (const std::string& participant : d.participants) {
        {
          ZV_MutexLock lock(m_mutex);
          if (m_stop) return;
        }
        CORBA::Object_var obj = m_hooks.resolve(participant);
        if (CORBA::is_nil(obj.in())) {
          m_hooks.report("a recorded participant reference cannot be read", true);
          continue;  // nothing can ever reach it
        }
        CosTransactions::Resource_var r = CosTransactions::Resource::_unchecked_narrow(obj.in());
        m_hooks.bound_calls(r.in());
        // A heuristic outcome is reported unless it agrees with the
        // decision (`name` null), and forgotten either way.
        auto heuristic = [&](const char* name) {
          if (name) m_hooks.report(std::string(name) + " after a recorded decision to commit", true);
          try {
            r->forget();
          } catch (...) {
          }
        };
        try {
          r->commit();
        } catch (const CosTransactions::HeuristicCommit&) {
          heuristic(nullptr);
        } catch (const CosTransactions::HeuristicRollback&) {
          heuristic("HeuristicRollback");
        } catch (const CosTransactions::HeuristicMixed&) {
          heuristic("HeuristicMixed");
        } catch (const CosTransactions::HeuristicHazard&) {
          heuristic("HeuristicHazard");
        } catch (const CORBA::OBJECT_NOT_EXIST& e) {
          // A prepared participant goes only once it has its outcome.
          m_hooks.report(ZV_CORBA::describe_exception(e), false);
        } catch (const CORBA::TRANSIENT&) {
          unreached.push_back(participant);
        } catch (const CORBA::COMM_FAILURE&) {
          unreached.push_back(participant);
        } catch (const CORBA::TIMEOUT&) {
          unreached.push_back(participant);
        } catch (const CORBA::Exception& e) {
          m_hooks.report(ZV_CORBA::describe_exception(e), true);
        }
      }
      if (unreached.empty()) {
        m_hooks.ended(d.key);
      } else {
        d.participants = std::move(unreached);
        left.push_back(std::move(d));
      }
    }
    ZV_MutexUniqueLock lock(m_mutex);
    // Those added meanwhile wait in m_added for the next round.
    m_decisions = std::move(left);
    if (m_decisions.empty() && m_added.empty()) {
      // Decided under the lock, so that an add() from now on starts a new
      // thread.
      m_running = false;
      return;
    }
    m_wake.wait_for(lock, pause, [this]() ZV_REQUIRES(m_mutex) { return m_stop || m_woken; });
    pause = m_woken ? std::chrono::seconds(1)
                    : std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(60));
    m_woken = false;
  }
}
