#include "platform/base/ZV_TimedSemaphore.h"

#include <chrono>

ZV_TimedSemaphore::ZV_TimedSemaphore(unsigned int initial_count)
    : m_count(initial_count) {}

ZV_TimedSemaphore::~ZV_TimedSemaphore() = default;

int ZV_TimedSemaphore::wait(long milliseconds) {
  using std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto obtained = [this] { return m_count > 0; };
  if (milliseconds > 0) {
    const auto now = steady_clock::now();
    // A time beyond what the clock can represent from now (LONG_MAX, say)
    // would overflow the deadline: such a wait has no end but a post.
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now);
    if (milliseconds >= room.count()) {
      m_cond.wait(lock, obtained);
    } else {
      m_cond.wait_until(lock, now + std::chrono::milliseconds(milliseconds), obtained);
    }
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
