// The call workers of the completions: a task runs at once, on a kept
// thread when one is idle, on a new one otherwise; a task that hands out
// tasks of its own and waits for them never waits for a worker; idle
// workers beyond the bound, or idle too long, end.
#include "coordinator/CallWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Counts down to zero; waits for that, bounded.
class Latch {
 public:
  explicit Latch(int n) : m_left(n) {}
  void count_down() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_left;
    m_zero.notify_all();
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

TEST(CallWorkers, AnIdleWorkerTakesTheNextTask) {
  ZV_OTS_Vesk_CallWorkers workers(4, 10s);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    Latch done(1);
    ASSERT_TRUE(workers.run([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      done.count_down();
    }));
    ASSERT_TRUE(done.wait(10s));
    // The worker waits again before the next task is handed out.
    ASSERT_TRUE(ZV_Test::eventually([&] { return workers.idle() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(CallWorkers, TasksThatHandOutTasksAndWaitForThemNeverWaitForAWorker) {
  // Three levels, each task handing out two and waiting for both, with
  // at most one worker kept idle: every task must find a thread.
  ZV_OTS_Vesk_CallWorkers workers(1, 10s);
  std::atomic<int> leaves{0};
  std::function<void(int)> level = [&](int depth) {
    if (depth == 0) {
      ++leaves;
      return;
    }
    Latch done(2);
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(workers.run([&, depth] {
        level(depth - 1);
        done.count_down();
      }));
    }
    ASSERT_TRUE(done.wait(10s));
  };
  Latch top(1);
  ASSERT_TRUE(workers.run([&] {
    level(3);
    top.count_down();
  }));
  ASSERT_TRUE(top.wait(10s));
  EXPECT_EQ(leaves.load(), 8);
  // Only one stays idle.
  EXPECT_TRUE(ZV_Test::eventually([&] { return workers.idle() == 1; }));
}

TEST(CallWorkers, AWorkerIdleForItsLingerEnds) {
  ZV_OTS_Vesk_CallWorkers workers(4, 50ms);
  Latch done(3);
  Latch go(1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers.run([&] {
      go.wait(10s);
      done.count_down();
    }));
  }
  go.count_down();
  ASSERT_TRUE(done.wait(10s));
  EXPECT_TRUE(ZV_Test::eventually([&] { return workers.idle() == 0; }));
}

TEST(CallWorkers, ATaskThatThrowsLeavesItsWorkerServing) {
  ZV_OTS_Vesk_CallWorkers workers(1, 10s);
  ASSERT_TRUE(workers.run([] { throw std::runtime_error("thrown"); }));
  ASSERT_TRUE(ZV_Test::eventually([&] { return workers.idle() == 1; }));
  Latch done(1);
  ASSERT_TRUE(workers.run([&] { done.count_down(); }));
  EXPECT_TRUE(done.wait(10s));
}

}  // namespace
