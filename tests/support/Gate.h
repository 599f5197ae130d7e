// ZV_Test::Gate: a one-shot latch that holds threads until it is opened.
#ifndef ZV_TESTS_SUPPORT_GATE_H
#define ZV_TESTS_SUPPORT_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ZV_Test {

class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_cond.notify_all();
  }
  // Waits until the gate is open; false when `timeout` ran out first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
};

}  // namespace ZV_Test

#endif
