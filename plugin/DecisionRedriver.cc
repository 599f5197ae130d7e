#include "plugin/DecisionRedriver.h"

#include <CosTransactions.hh>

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
  if (finished.joinable()) finished.join();
}

void ZV_OTS_Vesk_DecisionRedriver::stop() {
  std::thread thread;
  {
    ZV_MutexLock lock(m_mutex);
    m_stop = true;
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
        if (ZV_OTS_Vesk_ParticipantCall::tell_recorded(d.key, participant, true, m_hooks.reach) ==
            ZV_OTS_Vesk_ParticipantCall::Heard::kUnreached) {
          unreached.push_back(participant);
        }
      }
      if (unreached.empty()) {
        m_hooks.ended(d.key);
      } else {
        if (m_hooks.left) m_hooks.left(d.key, unreached.size());
        d.participants = std::move(unreached);
        left.push_back(std::move(d));
      }
    }
    ZV_MutexUniqueLock lock(m_mutex);
    m_decisions = std::move(left);
    if (m_decisions.empty() && m_added.empty()) {
      m_running = false;  // the next add() starts another thread
      return;
    }
    if (!m_added.empty()) continue;  // new decisions go out at once
    m_wake.wait_for(lock, pause,
                    [this]() ZV_REQUIRES(m_mutex) { return m_stop || m_woken || !m_added.empty(); });
    pause = m_woken || !m_added.empty()
                ? std::chrono::seconds(1)
                : std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(60));
    m_woken = false;
  }
}
