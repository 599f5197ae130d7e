// The completions' call workers under load (run under ThreadSanitizer in
// CI): eight threads hand out tasks at once, some of which hand out tasks
// of their own and wait for them, while idle workers end after a linger
// short enough that workers keep ending just as tasks arrive. Every task
// runs exactly once, none waits for a worker, and the workers all end
// with their object.
#include "coordinator/CallWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts down to zero; waits for that, bounded.
class Latch {
 public:
  explicit Latch(int n) : m_left(n) {}
  void count_down() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_left == 0) m_zero.notify_all();
  }
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_zero.wait_for(lock, bound, [&] { return m_left <= 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_zero;
  int m_left;
};

TEST(CallWorkersStress, EveryTaskRunsOnceWhileWorkersComeAndGo) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  constexpr int kFanOut = 4;
  std::atomic<long> ran{0}, refused{0}, late{0};
  {
    ZV_OTS_Vesk_CallWorkers workers(3, 1ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          Latch done(kFanOut);
          for (int i = 0; i < kFanOut; ++i) {
            const bool nested = (round + i + t) % 3 == 0;
            const bool handed = workers.run([&, nested] {
              if (nested) {
                // A colocated subordinate's own phase, from inside a task.
                Latch inner(2);
                for (int j = 0; j < 2; ++j) {
                  if (!workers.run([&] {
                        ++ran;
                        inner.count_down();
                      })) {
                    ++refused;
                    inner.count_down();
                  }
                }
                if (!inner.wait(10s)) ++late;
              }
              ++ran;
              done.count_down();
            });
            if (!handed) {
              ++refused;
              done.count_down();
            }
          }
          if (!done.wait(10s)) ++late;
          if (round % 50 == 0) std::this_thread::sleep_for(2ms);  // let idle workers end
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  long nested = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kFanOut; ++i) nested += (round + i + t) % 3 == 0;
    }
  }
  EXPECT_EQ(ran.load(), kThreads * kRounds * kFanOut + 2 * nested);
}

}  // namespace
