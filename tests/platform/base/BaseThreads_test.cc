// The platform's lock: ZV_Mutex and its scoped helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/ZV_Mutex.h"

namespace {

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
