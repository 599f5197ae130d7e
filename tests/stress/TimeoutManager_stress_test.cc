// The time-out manager under load, for ThreadSanitizer and AddressSanitizer:
// many threads arm and cancel records while the manager's thread fires them
// on a 1 ms tick; handlers delete their own record and sometimes arm a new
// one; owners settle cancel against firing with cancel()'s answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "timeout/TimeoutManager.h"

namespace {

using Manager = ZV_OTS_Vesk_TimeoutManager;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class Record : public ZV_OTS_Vesk_Timeout {
 public:
  Record(std::shared_ptr<Manager> manager, std::uint64_t ms, ZV_OTS_Vesk_TimeoutHandler* handler)
      : ZV_OTS_Vesk_Timeout(std::move(manager), ms, handler) {}
};

struct Counts {
  std::atomic<long> armed{0};      // records made
  std::atomic<long> fired{0};      // handle_timeout calls
  std::atomic<long> cancelled{0};  // cancel() answered "never called back"
  std::atomic<long> raced{0};      // cancel() answered "a callback is coming"
  std::atomic<long> late{0};       // callbacks that found their record taken
  std::atomic<long> owners{0};     // owners alive
};

// An owner as the service's are: reference counted, with its own lock, at
// most one record at a time, and one reference held for each record so that
// it outlives a callback that a pass has already started.
class Owner final : public ZV_OTS_Vesk_TimeoutHandler {
 public:
  Owner(Counts& counts, std::shared_ptr<Manager> manager, std::uint64_t ms, int rearms)
      : m_counts(counts), m_manager(std::move(manager)), m_rearms(rearms) {
    ++m_counts.owners;
    std::lock_guard<std::mutex> lock(m_mutex);
    arm(ms);
  }

  void handle_timeout() override {
    ++m_counts.fired;
    // A little work before the owner's lock widens the window in which a
    // completion finds the record taken by the pass.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_record) {
        delete m_record;  // it has fired: off the list, ours to delete
        m_record = nullptr;
        if (!m_completed && m_rearms > 0) {
          --m_rearms;
          arm(m_rearms % 3);
        }
      } else {
        ++m_counts.late;  // the completion took it, and left the reference to us
      }
    }
    release();  // the fired record's reference; nothing of this object is touched after it
  }

  // What a commit does: take the record; release its reference only when no
  // callback is coming.
  void complete() {
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_completed = true;
      if (m_record) {
        drop = m_record->cancel();
        ++(drop ? m_counts.cancelled : m_counts.raced);
        delete m_record;
        m_record = nullptr;
      }
    }
    if (drop) release();
  }

  void release() {
    if (--m_refs == 0) delete this;
  }

 private:
  ~Owner() {
    EXPECT_EQ(m_record, nullptr);
    --m_counts.owners;
  }

  void arm(std::uint64_t ms) {  // needs m_mutex
    ++m_refs;
    ++m_counts.armed;
    m_record = new Record(m_manager, ms, this);
  }

  Counts& m_counts;
  const std::shared_ptr<Manager> m_manager;
  std::mutex m_mutex;  // outer to the manager's lock
  Record* m_record = nullptr;
  bool m_completed = false;
  int m_rearms;
  std::atomic<int> m_refs{1};  // the creator's
};

// Threads that each keep a window of live owners, complete a random one at
// random moments and make a new one in its place, until the count or the
// time is used up. `midway` runs once on the test thread halfway through.
void churn(std::shared_ptr<Manager> manager, Counts& counts, const std::function<void()>& midway) {
  constexpr int kThreads = 8;
  constexpr int kWindow = 24;
  constexpr long kOwnersPerThread = 6000;
  const auto deadline = steady_clock::now() + milliseconds(1500);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      auto make = [&] {
        // Mostly a few ticks, sometimes an hour (listed until cancelled).
        const std::uint64_t ms = rng() % 10 == 0 ? 3600000 : rng() % 5;
        return new Owner(counts, manager, ms, static_cast<int>(rng() % 3));
      };
      std::vector<Owner*> live;
      for (int i = 0; i < kWindow; ++i) live.push_back(make());
      for (long n = 0; n < kOwnersPerThread && !stop.load(); ++n) {
        for (unsigned spin = rng() % 400; spin > 0; --spin) std::this_thread::yield();
        Owner*& o = live[rng() % live.size()];
        o->complete();
        o->release();
        o = make();
        if (steady_clock::now() > deadline) stop = true;
      }
      for (Owner* o : live) {
        o->complete();
        o->release();
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(300));
  if (midway) midway();
  for (std::thread& t : threads) t.join();
}

// Every owner has been released by its last holder once its pending
// callback has returned; false when that does not happen within the bound.
bool all_owners_gone(Counts& counts) {
  return ZV_Test::eventually([&] { return counts.owners.load() == 0; }, seconds(30),
                             milliseconds(1));
}

void expect_every_record_settled(const Counts& counts) {
  std::printf("records armed %ld, fired %ld, cancelled %ld, cancel raced a pass %ld\n",
              counts.armed.load(), counts.fired.load(), counts.cancelled.load(),
              counts.raced.load());
  EXPECT_GT(counts.armed.load(), 0);
  EXPECT_GT(counts.fired.load(), 0);
  EXPECT_GT(counts.cancelled.load(), 0);
  // Each record was called back once or cancelled before any pass took it.
  EXPECT_EQ(counts.armed.load(), counts.fired.load() + counts.cancelled.load());
  // Each "a callback is coming" was followed by exactly that callback.
  EXPECT_EQ(counts.raced.load(), counts.late.load());
}

TEST(TimeoutManagerStress, ArmCancelAndFireFromManyThreads) {
  auto manager = std::make_shared<Manager>(1);
  Counts counts;
  churn(manager, counts, {});
  ASSERT_TRUE(all_owners_gone(counts));
  EXPECT_TRUE(manager->remaining_values().empty());
  expect_every_record_settled(counts);
  manager->stop();
}

// Stopping the manager in the middle: the pass under way finishes, records
// still listed are never called back (their cancel says so), new records
// are not listed, and every owner is still freed exactly once.
TEST(TimeoutManagerStress, StopWhileBusy) {
  auto manager = std::make_shared<Manager>(1);
  Counts counts;
  long fired_at_stop = -1;
  churn(manager, counts, [&] {
    manager->stop();
    fired_at_stop = counts.fired.load();
  });
  ASSERT_TRUE(all_owners_gone(counts));
  EXPECT_EQ(counts.fired.load(), fired_at_stop);
  EXPECT_TRUE(manager->remaining_values().empty());
  expect_every_record_settled(counts);
}

}  // namespace
