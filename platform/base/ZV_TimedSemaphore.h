// ZV_TimedSemaphore: a counting semaphore whose wait can time out.
//
// Thread-safe: wait and post may be called from any threads at once.
#ifndef ZV_BASE_ZV_TIMED_SEMAPHORE_H
#define ZV_BASE_ZV_TIMED_SEMAPHORE_H

#include <condition_variable>
#include <mutex>

class ZV_TimedSemaphore {
 public:
  explicit ZV_TimedSemaphore(unsigned int initial_count = 0);
  ~ZV_TimedSemaphore();
  ZV_TimedSemaphore(const ZV_TimedSemaphore&) = delete;
  ZV_TimedSemaphore& operator=(const ZV_TimedSemaphore&) = delete;

  // Waits up to `milliseconds` (0 or less: does not block) for a count.
  // Returns non-zero when it obtained a count (and took it), 0 when the time
  // ran out without one. Measured on the steady clock.
  int wait(long milliseconds);

  // Adds one count and wakes one waiter.
  void post();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  unsigned int m_count;  // guarded by m_mutex
};

#endif
