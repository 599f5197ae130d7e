#include "coordinator/CallWorkers.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/ThreadName.h"

ZV_OTS_Vesk_CallWorkers& ZV_OTS_Vesk_CallWorkers::shared() {
  // Never destroyed: detached workers may still wait on it at exit.
  static ZV_OTS_Vesk_CallWorkers* const workers =
      new ZV_OTS_Vesk_CallWorkers(64, std::chrono::seconds(30));
  return *workers;
}

ZV_OTS_Vesk_CallWorkers::ZV_OTS_Vesk_CallWorkers(std::size_t max_idle,
                                                 std::chrono::milliseconds linger)
    : m_max_idle(max_idle), m_linger(linger) {}

ZV_OTS_Vesk_CallWorkers::~ZV_OTS_Vesk_CallWorkers() {
  ZV_MutexUniqueLock lock(m_mutex);
  m_stopping = true;
  m_wake.notify_all();
  m_gone.wait(lock, [&]() ZV_REQUIRES(m_mutex) { return m_live == 0; });
}

bool ZV_OTS_Vesk_CallWorkers::run(std::function<void()> task) {
  {
    ZV_MutexLock lock(m_mutex);
    if (m_free > 0) {
      --m_free;
      m_tasks.push_back(std::move(task));
      m_wake.notify_one();
      return true;
    }
    ++m_live;
  }
  try {
    std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
    return true;
  } catch (const std::system_error&) {
    ZV_MutexLock lock(m_mutex);
    --m_live;
    m_gone.notify_all();
    return false;
  }
}

std::size_t ZV_OTS_Vesk_CallWorkers::idle() const {
  ZV_MutexLock lock(m_mutex);
  return m_free + m_tasks.size();
}

void ZV_OTS_Vesk_CallWorkers::work(std::function<void()> first) {
  ZV_ThreadName::set("zv-2pc-call");
  std::function<void()> task = std::move(first);
  for (;;) {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what it holds goes before the next wait
    ZV_MutexUniqueLock lock(m_mutex);
    if (m_stopping || m_free + m_tasks.size() >= m_max_idle) {
      --m_live;
      m_gone.notify_all();  // under the lock: the destructor may go once it is free
      return;
    }
    ++m_free;
    m_wake.wait_for(lock, m_linger,
                    [&]() ZV_REQUIRES(m_mutex) { return !m_tasks.empty() || m_stopping; });
    if (m_tasks.empty()) {
      // No task came (or stopping): this worker was among the free ones,
      // none promised.
      --m_free;
      --m_live;
      m_gone.notify_all();
      return;
    }
    task = std::move(m_tasks.front());
    m_tasks.pop_front();
  }
}
