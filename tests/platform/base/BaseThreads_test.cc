// The platform's thread services: ZV_TimedSemaphore, ZV_ThreadFactory and
// ZV_Thread, ZV_Mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "platform/base/ZV_Thread.h"
#include "platform/base/ZV_TimedSemaphore.h"

namespace {

constexpr long kLongWait = 30000;  // a bound, never reached when all is well

TEST(ZV_TimedSemaphore, WaitTakesACountOrTimesOut) {
  ZV_TimedSemaphore empty(0);
  EXPECT_EQ(empty.wait(0), 0);
  EXPECT_EQ(empty.wait(20), 0);

  ZV_TimedSemaphore two(2);
  EXPECT_NE(two.wait(0), 0);
  EXPECT_NE(two.wait(20), 0);
  EXPECT_EQ(two.wait(0), 0) << "both counts taken";

  two.post();
  two.post();
  EXPECT_NE(two.wait(0), 0);
  EXPECT_NE(two.wait(0), 0);
  EXPECT_EQ(two.wait(0), 0);
}

TEST(ZV_TimedSemaphore, AWaiterWakesWhenAnotherThreadPosts) {
  // The longest wait there is, too: it must neither overflow nor end early.
  for (long limit : {kLongWait, LONG_MAX}) {
    SCOPED_TRACE(limit);
    ZV_TimedSemaphore semaphore(0);
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      semaphore.post();
    });
    waiting = true;
    EXPECT_NE(semaphore.wait(limit), 0);
    poster.join();
    EXPECT_EQ(semaphore.wait(0), 0);
  }
}

class Body : public ZV_ThreadBody {
 public:
  void* run() override {
    if (gate) {
      ZV_MutexLock lock(*gate);
      ran_on_own_thread = handle->is_current();
    }
    if (fail) throw std::runtime_error("body failed");
    return &result;
  }
  int result = 42;
  bool fail = false;
  // The handle of this body's thread, read under `gate`.
  ZV_Thread* handle = nullptr;
  ZV_Mutex* gate = nullptr;
  std::atomic<bool> ran_on_own_thread{false};
};

TEST(ZV_ThreadFactory, JoinReturnsTheResultOfRun) {
  for (std::size_t stack : {std::size_t(0), std::size_t(1) << 20}) {
    SCOPED_TRACE(stack);
    Body body;
    ZV_Thread thread;
    EXPECT_TRUE(thread.empty());
    ZV_Mutex gate;
    body.handle = &thread;
    body.gate = &gate;
    {
      // The body looks at the handle only once it has been assigned.
      ZV_MutexLock hold(gate);
      thread = ZV_ThreadFactory::smf_start(body, ZV_ThreadFactory::JOINABLE, stack);
    }
    EXPECT_FALSE(thread.empty());
    EXPECT_FALSE(thread.is_current());
    EXPECT_EQ(thread.join(), &body.result);
    EXPECT_TRUE(body.ran_on_own_thread);
    EXPECT_TRUE(thread.empty());
    EXPECT_EQ(thread.join(), nullptr) << "an empty handle";
  }
}

TEST(ZV_ThreadFactory, AnExceptionFromRunEndsOnlyThatThread) {
  Body body;
  body.fail = true;
  ZV_Thread thread = ZV_ThreadFactory::smf_start(body, ZV_ThreadFactory::JOINABLE, 0);
  EXPECT_EQ(thread.join(), nullptr);
}

TEST(ZV_Mutex, ExcludesOtherThreadsAndUnlockReleasesForAScope) {
  ZV_Mutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        ZV_MutexLock lock(mutex);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 40000);

  mutex.lock();
  {
    ZV_MutexUnlock unlocked(mutex);
    std::thread([&] { ZV_MutexLock lock(mutex); ++counter; }).join();
  }
  bool taken_elsewhere = true;
  std::thread([&] {
    // Tested in the condition itself, so that the thread-safety analysis
    // sees which way holds the mutex.
    taken_elsewhere = false;
    if (mutex.try_lock()) {
      taken_elsewhere = true;
      mutex.unlock();
    }
  }).join();
  EXPECT_FALSE(taken_elsewhere) << "held again after the scope";
  mutex.unlock();
  EXPECT_EQ(counter, 40001);
}

TEST(ZV_MutexUniqueLock, ReleasesAndTakesAgainAndWaitsOnACondition) {
  ZV_Mutex mutex;
  std::condition_variable_any changed;
  bool ready = false;
  ZV_MutexUniqueLock lock(mutex);
  lock.unlock();
  if (mutex.try_lock()) {
    mutex.unlock();
  } else {
    ADD_FAILURE() << "held after unlock()";
  }
  lock.lock();
  std::thread setter([&] {
    ZV_MutexLock inner(mutex);
    ready = true;
    changed.notify_all();
  });
  changed.wait(lock, [&] { return ready; });  // releases the mutex while it waits
  EXPECT_TRUE(ready);
  lock.unlock();
  setter.join();
  {
    // Released by its scope when it is held at the end.
    ZV_MutexUniqueLock again(mutex);
  }
  if (mutex.try_lock()) {
    mutex.unlock();
  } else {
    ADD_FAILURE() << "held after the scope";
  }
}

}  // namespace
