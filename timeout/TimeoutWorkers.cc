#include "timeout/TimeoutWorkers.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "timeout/Timeout.h"
#include "timeout/TimeoutHandler.h"
#include "platform/base/ThreadName.h"

namespace {

// The pool whose worker this thread is, if any.
thread_local const ZV_OTS_Vesk_TimeoutWorkers* t_pool = nullptr;

// Calls the handler of a record that a worker took; exceptions are dropped.
void call(ZV_OTS_Vesk_TimeoutHandler* handler) {
  try {
    handler->handle_timeout();
  } catch (...) {
  }
}

}  // namespace

ZV_OTS_Vesk_TimeoutWorkers::ZV_OTS_Vesk_TimeoutWorkers(ZV_Mutex& mutex, Bounds bounds)
    : m_mutex(mutex), m_bounds{bounds.core, std::max<std::size_t>(bounds.most, 1), bounds.linger} {}

ZV_OTS_Vesk_TimeoutWorkers::~ZV_OTS_Vesk_TimeoutWorkers() = default;

bool ZV_OTS_Vesk_TimeoutWorkers::on_worker() const { return t_pool == this; }

void ZV_OTS_Vesk_TimeoutWorkers::queue(ZV_OTS_Vesk_Timeout* record) {
  assert_held();
  if (m_stopped) {
    record->m_place = ZV_OTS_Vesk_Timeout::Place::kNowhere;
    return;
  }
  record->m_prev = m_last;
  record->m_next = nullptr;
  if (m_last) m_last->m_next = record; else m_first = record;
  m_last = record;
  record->m_place = ZV_OTS_Vesk_Timeout::Place::kQueued;
  ++m_queued;
  m_work.notify_one();
}

void ZV_OTS_Vesk_TimeoutWorkers::withdraw(ZV_OTS_Vesk_Timeout* record) {
  assert_held();
  if (record->m_prev) record->m_prev->m_next = record->m_next; else m_first = record->m_next;
  if (record->m_next) record->m_next->m_prev = record->m_prev; else m_last = record->m_prev;
  record->m_prev = record->m_next = nullptr;
  record->m_place = ZV_OTS_Vesk_Timeout::Place::kNowhere;
  --m_queued;
}

ZV_OTS_Vesk_Timeout* ZV_OTS_Vesk_TimeoutWorkers::take_first() {
  ZV_OTS_Vesk_Timeout* record = m_first;
  withdraw(record);
  // From here on cancel() answers that a callback is coming.
  record->m_place = ZV_OTS_Vesk_Timeout::Place::kTaken;
  return record;
}

bool ZV_OTS_Vesk_TimeoutWorkers::wanted() const {
  assert_held();
  return !m_stopped && m_busy + m_queued > m_count && m_count < m_bounds.most;
}

void ZV_OTS_Vesk_TimeoutWorkers::grow(const std::weak_ptr<const void>& owner, bool shared) {
  assert_held();
  // Every queued record wants a worker of its own, beside the busy ones.
  while (wanted()) {
    // The handle's place exists before the thread, which may retire (and
    // move it) only after it has taken the mutex, that is after this call.
    Threads::iterator self = m_threads.end();
    try {
      self = m_threads.emplace(m_threads.end());
      *self = std::thread(&ZV_OTS_Vesk_TimeoutWorkers::work, this, self, owner, shared);
    } catch (...) {
      // No thread (std::system_error) or no memory for one: the records
      // wait, and the manager tries again.
      if (self != m_threads.end()) m_threads.erase(self);
      return;
    }
    ++m_count;
  }
}

void ZV_OTS_Vesk_TimeoutWorkers::work(Threads::iterator self, std::weak_ptr<const void> owner,
                                      bool shared) {
  ZV_ThreadName::set("zv-timeout-work");
  t_pool = this;
  ZV_MutexUniqueLock lock(m_mutex);
  for (;;) {
    if (m_stopped) break;
    if (!m_first) {
      const auto ready = [this]() ZV_REQUIRES(m_mutex) { return m_stopped || m_first != nullptr; };
      if (m_count <= m_bounds.core) {
        m_work.wait(lock, ready);
      } else if (!m_work.wait_for(lock, m_bounds.linger, ready) && m_count > m_bounds.core) {
        // Idle for `linger` beyond the core: this worker ends; the manager's
        // thread joins it (collect).
        m_retired.splice(m_retired.end(), m_threads, self);
        --m_count;
        return;
      }
      continue;
    }
    // The use held for the call (see the header). None left: the manager
    // is being destroyed on another thread, which stops and joins the pool;
    // the record stays queued and is dropped with the queue.
    std::shared_ptr<const void> use;
    if (shared) {
      use = owner.lock();
      if (!use) break;
    }
    ZV_OTS_Vesk_TimeoutHandler* handler = take_first()->handler;
    // The record belongs to its owner from here on: not touched again.
    ++m_busy;
    lock.unlock();
    call(handler);
    use.reset();  // may destroy the manager and this pool, here
    if (shared && owner.expired()) return;
    lock.lock();
    --m_busy;
  }
  --m_count;
}

void ZV_OTS_Vesk_TimeoutWorkers::run_here() {
  ZV_MutexUniqueLock lock(m_mutex);
  while (!m_stopped && m_first) {
    ZV_OTS_Vesk_TimeoutHandler* handler = take_first()->handler;
    ++m_busy;
    lock.unlock();
    call(handler);
    lock.lock();
    --m_busy;
  }
}

std::vector<ZV_OTS_Vesk_TimeoutHandler*> ZV_OTS_Vesk_TimeoutWorkers::take_all() {
  std::vector<ZV_OTS_Vesk_TimeoutHandler*> taken;
  ZV_MutexLock lock(m_mutex);
  while (!m_stopped && m_first) taken.push_back(take_first()->handler);
  return taken;
}

void ZV_OTS_Vesk_TimeoutWorkers::stop() {
  assert_held();
  m_stopped = true;
  while (m_first) withdraw(m_first);
  m_work.notify_all();
}

void ZV_OTS_Vesk_TimeoutWorkers::join() {
  Threads all;
  {
    ZV_MutexLock lock(m_mutex);
    // After stop() no worker retires, so no worker moves its handle now.
    all.splice(all.end(), m_threads);
    all.splice(all.end(), m_retired);
  }
  for (std::thread& t : all) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ZV_OTS_Vesk_TimeoutWorkers::collect() {
  Threads retired;
  {
    ZV_MutexLock lock(m_mutex);
    retired.swap(m_retired);
  }
  for (std::thread& t : retired) t.join();
}
