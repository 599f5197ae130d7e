#include "platform/base/ZV_TimedSemaphore.h"

#include <chrono>

ZV_TimedSemaphore::ZV_TimedSemaphore(unsigned int initial_count)
    : m_count(initial_count) {}

ZV_TimedSemaphore::~ZV_TimedSemaphore() = default;

int ZV_TimedSemaphore::wait(long milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (milliseconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(milliseconds);
    m_cond.wait_until(lock, deadline, [this] { return m_count > 0; });
  }
  if (m_count == 0) return 0;
  --m_count;
  return 1;
}

void ZV_TimedSemaphore::post() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
  }
  m_cond.notify_one();
}
