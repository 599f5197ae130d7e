#include "timeout/TimeoutManager.h"

#include <pthread.h>


namespace {

// The manager whose thread this is, if any.
thread_local const ZV_OTS_Vesk_TimeoutManager* t_running = nullptr;

}  // namespace

ZV_OTS_Vesk_TimeoutManager::ZV_OTS_Vesk_TimeoutManager(CORBA::Long period_ms)
    : m_period(period_ms > 0 ? period_ms : 0), m_stop_semaphore(0) {}

ZV_OTS_Vesk_TimeoutManager::~ZV_OTS_Vesk_TimeoutManager() { stop(); }

void ZV_OTS_Vesk_TimeoutManager::stop() {
  {
    ZV_MutexLock lock(m_mutex);
    const bool first = !m_stopped;
    m_stopped = true;
    // No thread starts once stopped, so the first stop of a started thread
    // is the one to wake it.
    if (!m_thread_started) return;
    if (first) m_stop_semaphore.post();
  }
  // A handler that stops its own manager cannot wait for its own thread;
  // the thread ends after the pass, and whoever stops or destroys the
  // manager later joins it.
  if (t_running == this) return;
  // Every other caller returns only once the thread has ended.
  ZV_MutexLock join_lock(m_join_mutex);
  ZV_Thread thread;
  {
    ZV_MutexLock lock(m_mutex);
    thread = std::move(m_thread);
  }
  thread.join();  // at once when an earlier stop has joined it
}

void* ZV_OTS_Vesk_TimeoutManager::run() {
  t_running = this;
  // The use held for each pass (see the header); none when the manager is
  // not shared.
  const std::weak_ptr<ZV_OTS_Vesk_TimeoutManager> weak = weak_from_this();
  const bool shared = !weak.expired();
  while (m_stop_semaphore.wait(m_period) == 0) {
    if (!shared) {
      expire();
      continue;
    }
    std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> self = weak.lock();
    // No use left: the manager is being destroyed on another thread, which
    // posts the semaphore and joins this one. No pass on it.
    if (!self) continue;
    expire();
    self.reset();  // may destroy the manager, here
    if (weak.expired()) return nullptr;
  }
  return nullptr;
}

void ZV_OTS_Vesk_TimeoutManager::schedule(ZV_OTS_Vesk_Timeout* record) {
  ZV_MutexLock lock(m_mutex);
  if (m_period == 0 || m_stopped || record->m_listed) return;
  if (!m_thread_started) {
    m_thread = ZV_ThreadFactory::smf_start(*this, ZV_ThreadFactory::JOINABLE, 0);
    m_thread_started = true;
  }
  const std::uint64_t period = static_cast<std::uint64_t>(m_period);
  std::uint64_t d = record->remaining;
  if (d % period != 0) d += period - d % period;
  d += period;

  // The new record goes before the first listed record due at d or later
  // (ties go first), that is right behind the last one due before d.
  ZV_OTS_Vesk_Timeout* before;  // null: at the head
  std::uint64_t due;            // before's due time (0 for the head)
  if (m_tail == nullptr || d > m_total) {
    // Due after everything listed: the common case of equal durations.
    before = m_tail;
    due = m_total;
  } else {
    if (m_group_head == nullptr) {
      // Find the first record of the tail's tick again (after a removal of
      // the tail): the tail and the records of remaining 0 before it.
      ZV_OTS_Vesk_Timeout* g = m_tail;
      while (g->remaining == 0 && g->m_prev) g = g->m_prev;
      m_group_head = g;
    }
    if (d == m_total) {
      // Due with the tail's tick: in front of that tick's records.
      before = m_group_head->m_prev;
      due = m_total - m_group_head->remaining;
    } else {
      // Due earlier: search from both ends at once, one step each, so that
      // a record due near either end is placed in a few steps.
      ZV_OTS_Vesk_Timeout* f = m_head;  // forward: first due at d or later
      std::uint64_t f_due = f->remaining;
      ZV_OTS_Vesk_Timeout* b = m_group_head->m_prev;  // backward: last due before d
      std::uint64_t b_due = m_total - m_group_head->remaining;
      while (true) {
        if (f_due >= d) {
          before = f->m_prev;
          due = f_due - f->remaining;
          break;
        }
        if (b == nullptr || b_due < d) {
          before = b;
          due = b ? b_due : 0;
          break;
        }
        f = f->m_next;  // exists: the tail is due after d
        f_due += f->remaining;
        b_due -= b->remaining;
        b = b->m_prev;
      }
    }
  }
  ZV_OTS_Vesk_Timeout* after = before ? before->m_next : m_head;
  record->remaining = d - due;
  if (after) {
    after->remaining -= record->remaining;
  } else {
    m_total = d;
  }
  record->m_prev = before;
  record->m_next = after;
  if (before) before->m_next = record; else m_head = record;
  if (after) after->m_prev = record; else m_tail = record;
  record->m_listed = true;
  // The record opens the tail's tick when it is due last or with the tail.
  if (d == m_total && (after == nullptr || after == m_group_head || m_group_head == nullptr)) {
    m_group_head = record;
  }
}

void ZV_OTS_Vesk_TimeoutManager::unlink(ZV_OTS_Vesk_Timeout* record) {
  ZV_OTS_Vesk_Timeout* next = record->m_next;
  // The tail's tick then opens with the follower (due with it), or is found
  // again when next needed.
  if (record == m_group_head) m_group_head = next;
  if (next) {
    next->remaining += record->remaining;  // the follower keeps its due time
  } else {
    m_total -= record->remaining;
  }
  if (record->m_prev) record->m_prev->m_next = next; else m_head = next;
  if (next) next->m_prev = record->m_prev; else m_tail = record->m_prev;
  record->m_prev = record->m_next = nullptr;
  record->m_listed = false;
}

bool ZV_OTS_Vesk_TimeoutManager::cancel(ZV_OTS_Vesk_Timeout* record) {
  ZV_MutexLock lock(m_mutex);
  if (record->m_listed) unlink(record);
  return !record->m_fired;
}

void ZV_OTS_Vesk_TimeoutManager::expire() {
  m_mutex.lock();
  if (m_head == nullptr) {
    m_mutex.unlock();
    return;
  }
  const std::uint64_t period = static_cast<std::uint64_t>(m_period);
  // Only the head moves; every later record moves with it.
  const std::uint64_t step = m_head->remaining < period ? m_head->remaining : period;
  m_head->remaining -= step;
  m_total -= step;
  while (m_head != nullptr && m_head->remaining == 0) {
    ZV_OTS_Vesk_Timeout* due = m_head;
    ZV_OTS_Vesk_TimeoutHandler* handler = due->handler;
    unlink(due);
    due->m_fired = true;
    // The record belongs to its owner from here on: not touched again.
    m_mutex.unlock();
    try {
      handler->handle_timeout();
    } catch (...) {
    }
    m_mutex.lock();
  }
  m_mutex.unlock();
}

std::vector<std::uint64_t> ZV_OTS_Vesk_TimeoutManager::remaining_values() {
  std::vector<std::uint64_t> out;
  ZV_MutexLock lock(m_mutex);
  for (ZV_OTS_Vesk_Timeout* r = m_head; r != nullptr; r = r->m_next) out.push_back(r->remaining);
  return out;
}

bool ZV_OTS_Vesk_TimeoutManager::thread_started() {
  ZV_MutexLock lock(m_mutex);
  return m_thread_started;
}
