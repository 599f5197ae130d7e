// ZV_OTS_Vesk_TimeoutManager and ZV_OTS_Vesk_Timeout: the tick arithmetic,
// the order of the schedule and of the callbacks (passes driven by the
// test), and the manager's thread and workers on the steady clock (short
// real periods, or a clock the test moves).
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DrivenTimeoutManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "timeout/TimeoutManager.h"

namespace {

using Manager = ZV_OTS_Vesk_TimeoutManager;
using Values = std::vector<std::uint64_t>;
using Names = std::vector<std::string>;
using ZV_Test::Gate;
using ZV_Test::eventually;
using std::chrono::seconds;

// A handler that runs a function.
class Call final : public ZV_OTS_Vesk_TimeoutHandler {
 public:
  explicit Call(std::function<void()> f) : m_f(std::move(f)) {}
  void handle_timeout() override { m_f(); }

 private:
  std::function<void()> m_f;
};

// A record armed with a given manager. Like every owner, it cancels before
// it goes.
class Record : public ZV_OTS_Vesk_Timeout {
 public:
  Record(std::shared_ptr<Manager> manager, std::uint64_t ms, ZV_OTS_Vesk_TimeoutHandler* handler)
      : ZV_OTS_Vesk_Timeout(std::move(manager), ms, handler) {}
  ~Record() override { cancel(); }
};

// A manager without a thread or workers: the test runs every pass itself.
using DrivenManager = ZV_Test::DrivenTimeoutManager;

// A manager on the steady clock that the test moves forward, as a machine
// that stalls moves it for the manager's thread; with a long period,
// nothing falls due unless the test moves the clock.
class MovedClockManager : public Manager {
 public:
  using Manager::Manager;
  ~MovedClockManager() override { stop(); }
  void move(std::chrono::milliseconds by) {
    m_offset += by.count();
    clock_moved();
  }

 protected:
  Clock::time_point now() const override {
    return Manager::now() + std::chrono::milliseconds(m_offset.load());
  }

 private:
  std::atomic<long long> m_offset{0};
};

constexpr CORBA::Long kHour = 3600 * 1000;
using std::chrono::hours;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The names of the handlers called, in order; thread-safe.
class CallNames {
 public:
  ZV_OTS_Vesk_TimeoutHandler* handler(const std::string& name, std::function<void()> then = {}) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers.emplace_back([this, name, then] {
      add(name);
      if (then) then();
    });
    return &m_handlers.back();
  }
  void add(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names.push_back(name);
  }
  Names names() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names;
  }

 private:
  std::mutex m_mutex;
  std::deque<Call> m_handlers;
  Names m_names;
};

// Runs `f` on a thread of its own; a deadlock in it fails the program
// instead of hanging it.
void bounded(std::function<void()> f) {
  auto done = std::make_shared<Gate>();
  std::thread([f = std::move(f), done] {
    f();
    done->open();
  }).detach();
  if (!done->wait(seconds(30))) {
    ADD_FAILURE() << "did not return: deadlock";
    std::abort();
  }
}

// --- Tick arithmetic and order, passes driven by the test -----------------

class TimeoutTicks : public ::testing::Test {
 protected:
  std::unique_ptr<Record> arm(const std::string& name, std::uint64_t ms,
                              std::function<void()> then = {}) {
    return std::make_unique<Record>(m, ms, calls.handler(name, std::move(then)));
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) m->pass();
  }

  CallNames calls;
  std::shared_ptr<DrivenManager> m = std::make_shared<DrivenManager>(1000);
};

TEST_F(TimeoutTicks, WorkedExample) {
  auto p = arm("P", 5000);
  EXPECT_EQ(m->remaining_values(), (Values{6000}));
  auto q = arm("Q", 2500);
  EXPECT_EQ(m->remaining_values(), (Values{4000, 2000}));
  auto s = arm("S", 3000);
  EXPECT_EQ(m->remaining_values(), (Values{4000, 0, 2000}));
  passes(3);
  EXPECT_EQ(calls.names(), Names{});
  EXPECT_EQ(m->remaining_values(), (Values{1000, 0, 2000}));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"S", "Q"}));
  EXPECT_EQ(m->remaining_values(), (Values{2000}));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"S", "Q"}));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"S", "Q", "P"}));
  EXPECT_EQ(m->remaining_values(), Values{});
}

TEST_F(TimeoutTicks, WorkedExampleCancellingSBeforeItFires) {
  auto p = arm("P", 5000);
  auto q = arm("Q", 2500);
  auto s = arm("S", 3000);
  passes(2);
  EXPECT_TRUE(s->cancel());
  EXPECT_EQ(m->remaining_values(), (Values{2000, 2000}));
  passes(2);
  EXPECT_EQ(calls.names(), (Names{"Q"}));
  passes(2);
  EXPECT_EQ(calls.names(), (Names{"Q", "P"}));
}

// A duration is rounded up to whole periods and one period is added; 64-bit
// milliseconds do not wrap.
TEST(TimeoutDue, ARecordFiresOnThePassItsDurationGives) {
  struct Case {
    CORBA::Long period;
    std::uint64_t ms;
    int pass;
  };
  const Case cases[] = {
      {1000, 0, 1},    {1000, 1, 2},    {1000, 999, 2}, {1000, 1000, 2}, {1000, 1001, 3},
      {1000, 1500, 3}, {1000, 5000, 6}, {7, 50, 9},     {1, 0, 1},       {1, 5, 6},
      // 2^32 s: 2001 whole periods of 2^31 - 1 ms, plus one.
      {2147483647, 4294967296000ull, 2002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("period " + std::to_string(c.period) + ", " + std::to_string(c.ms) + " ms");
    auto m = std::make_shared<DrivenManager>(c.period);
    int pass = 0;
    int fired_on = 0;
    Call h([&] { fired_on = pass; });
    Record r(m, c.ms, &h);
    while (fired_on == 0 && pass <= c.pass) {
      ++pass;
      m->pass();
    }
    EXPECT_EQ(fired_on, c.pass);
  }
}

TEST(TimeoutDue, LongDurationsKeepAllTheirMilliseconds) {
  auto m = std::make_shared<DrivenManager>(1000);
  Call h([] {});
  Record a(m, 4294967296000ull, &h);  // 2^32 s
  Record b(m, 5000000000000ull, &h);
  EXPECT_EQ(m->remaining_values(), (Values{4294967297000ull, 705032704000ull}));
}

// Records due on the same pass fire in it, the later-scheduled first,
// whatever durations brought them there.
TEST_F(TimeoutTicks, RecordsDueTogetherFireLatestScheduledFirst) {
  auto a = arm("A", 2100);
  auto b = arm("B", 3000);
  auto c = arm("C", 2500);
  EXPECT_EQ(m->remaining_values(), (Values{4000, 0, 0}));
  passes(3);
  EXPECT_EQ(calls.names(), Names{});
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"C", "B", "A"}));
}

// Records of the same duration armed on successive ticks fire on
// successive passes, first armed first.
TEST_F(TimeoutTicks, EqualDurationsOnSuccessiveTicksFireInTheirOrder) {
  auto a = arm("A", 3000);
  passes(1);
  auto b = arm("B", 3000);
  passes(1);
  auto c = arm("C", 3000);
  auto d = arm("D", 3000);
  EXPECT_EQ(m->remaining_values(), (Values{2000, 1000, 1000, 0}));
  passes(2);
  EXPECT_EQ(calls.names(), (Names{"A"}));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"A", "B"}));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"A", "B", "D", "C"}));
}

// Cancelling any record of [A at 2 s, B at 3 s, C at 5 s] leaves the due
// time of the others as it was; a record armed afterwards finds its place
// by those due times.
TEST(TimeoutCancel, TheOthersKeepTheirDueTimes) {
  struct Case {
    std::string cancelled;
    Values left;
    Values with_d;  // after arming D (4 s, due at 5 s)
    Names fired;
  };
  const Case cases[] = {
      {"A", {3000, 2000}, {3000, 2000, 0}, {"B", "D", "C"}},
      {"B", {2000, 3000}, {2000, 3000, 0}, {"A", "D", "C"}},
      {"C", {2000, 1000}, {2000, 1000, 2000}, {"A", "B", "D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cancelling " + c.cancelled);
    auto m = std::make_shared<DrivenManager>(1000);
    CallNames calls;
    std::map<std::string, std::unique_ptr<Record>> r;
    r["A"] = std::make_unique<Record>(m, 1000, calls.handler("A"));
    r["B"] = std::make_unique<Record>(m, 2000, calls.handler("B"));
    r["C"] = std::make_unique<Record>(m, 4000, calls.handler("C"));
    ASSERT_EQ(m->remaining_values(), (Values{2000, 1000, 2000}));
    EXPECT_TRUE(r[c.cancelled]->cancel());
    EXPECT_EQ(m->remaining_values(), c.left);
    r["D"] = std::make_unique<Record>(m, 4000, calls.handler("D"));
    EXPECT_EQ(m->remaining_values(), c.with_d);
    for (int pass = 1; pass <= 5; ++pass) m->pass();
    EXPECT_EQ(calls.names(), c.fired);
    EXPECT_EQ(m->remaining_values(), Values{});
  }
}

// cancel() answers whether the record will never be called back: true while
// it is listed (and after a cancel), false once a pass has taken it.
TEST_F(TimeoutTicks, CancelTellsWhetherACallbackIsComing) {
  auto a = arm("A", 0);
  auto b = arm("B", 5000);
  EXPECT_TRUE(b->cancel());
  EXPECT_TRUE(b->cancel());
  EXPECT_EQ(m->remaining_values(), (Values{1000}));

  auto c = arm("C", 5000);
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"A"}));
  const Values listed = m->remaining_values();
  EXPECT_FALSE(a->cancel());
  EXPECT_FALSE(a->cancel());
  EXPECT_EQ(m->remaining_values(), listed);
  EXPECT_TRUE(c->cancel());
}

// Inside a pass: a handler's own record answers false; a record that is due
// in the same pass but not yet called back answers true and is not called.
TEST_F(TimeoutTicks, CancelFromInsideAPass) {
  std::unique_ptr<Record> first, second, third;
  bool own = true;
  bool other = false;
  first = arm("first", 0);
  second = arm("second", 0);
  third = arm("third", 0, [&] {
    own = third->cancel();
    other = first->cancel();
  });
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"third", "second"}));
  EXPECT_FALSE(own);
  EXPECT_TRUE(other);
  EXPECT_EQ(m->remaining_values(), Values{});
}

// A handler that throws does not stop the pass: every record due in it is
// called back.
TEST_F(TimeoutTicks, AHandlerThatThrowsDoesNotStopThePass) {
  const std::vector<std::pair<std::string, std::function<void()>>> throwers = {
      {"system", [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); }},
      {"user", [] { throw CosTransactions::Inactive(); }},
      {"std", [] { throw std::runtime_error("handler"); }},
      {"other", [] { throw 42; }},
  };
  std::vector<std::unique_ptr<Record>> records;
  records.push_back(arm("last", 0));
  for (const auto& t : throwers) records.push_back(arm(t.first, 0, t.second));
  records.push_back(arm("first", 0));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"first", "other", "std", "user", "system", "last"}));
}

// A handler may arm a new record: no deadlock, and the new record fires on
// a later pass, not in the one that armed it.
TEST_F(TimeoutTicks, AHandlerMayArmANewRecord) {
  std::unique_ptr<Record> armed;
  auto a = arm("A", 0);
  auto b = arm("B", 0, [&] { armed = arm("new", 0); });
  bounded([&] { m->pass(); });
  EXPECT_EQ(calls.names(), (Names{"B", "A"}));
  EXPECT_EQ(m->remaining_values(), (Values{1000}));
  passes(1);
  EXPECT_EQ(calls.names(), (Names{"B", "A", "new"}));
}

// A mix of durations armed, cancelled and fired in random order gives the
// same list and the same callbacks as a plain model of the rules: a forward
// walk from the head that inserts before the first record due at the same
// time or later.
class Model {
 public:
  explicit Model(std::uint64_t period) : m_period(period) {}

  void schedule(int id, std::uint64_t ms) {
    std::uint64_t d = (ms + m_period - 1) / m_period * m_period + m_period;
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
      if (d <= it->second) {
        it->second -= d;
        m_list.insert(it, {id, d});
        return;
      }
      d -= it->second;
    }
    m_list.emplace_back(id, d);
  }

  void cancel(int id) {
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
      if (it->first != id) continue;
      if (std::next(it) != m_list.end()) std::next(it)->second += it->second;
      m_list.erase(it);
      return;
    }
  }

  template <class F>
  void expire(F&& fire) {
    if (m_list.empty()) return;
    m_list.front().second -= m_period;
    while (!m_list.empty() && m_list.front().second == 0) {
      const int id = m_list.front().first;
      m_list.erase(m_list.begin());
      fire(id);
    }
  }

  Values values() const {
    Values v;
    for (const auto& e : m_list) v.push_back(e.second);
    return v;
  }

 private:
  std::uint64_t m_period;
  std::vector<std::pair<int, std::uint64_t>> m_list;
};

TEST(TimeoutModel, RandomOperationsMatchTheForwardWalk) {
  for (CORBA::Long period : {1000, 7, 1}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE("period " + std::to_string(period) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      auto m = std::make_shared<DrivenManager>(period);
      Model model(static_cast<std::uint64_t>(period));
      const std::uint64_t p = static_cast<std::uint64_t>(period);
      // Durations: often the same few (the common case), sometimes anything.
      const std::vector<std::uint64_t> usual = {0, p, 3 * p, 3 * p - 1, 30 * p};
      auto duration = [&]() -> std::uint64_t {
        if (rng() % 3 != 0) return usual[rng() % usual.size()];
        return rng() % (40 * p + 1);
      };
      // Records, by id; ids go up in arming order on both sides.
      std::map<int, std::unique_ptr<Record>> records;
      std::map<int, bool> fired;
      std::deque<Call> handlers;
      std::vector<int> real_calls, model_calls;
      int next_id = 0, next_model_id = 0;
      // A few handlers arm a new record from inside the pass.
      auto rearms = [](int id) { return id % 7 == 3; };
      auto rearm_ms = [p](int id) { return static_cast<std::uint64_t>(id * 131) % (20 * p); };
      std::function<void(std::uint64_t)> arm_real = [&](std::uint64_t ms) {
        const int id = next_id++;
        handlers.emplace_back([&, id] {
          real_calls.push_back(id);
          fired[id] = true;
          if (rearms(id)) arm_real(rearm_ms(id));
        });
        records[id] = std::make_unique<Record>(m, ms, &handlers.back());
      };
      std::function<void(std::uint64_t)> arm_model = [&](std::uint64_t ms) {
        model.schedule(next_model_id++, ms);
      };
      auto fire_model = [&](int id) {
        model_calls.push_back(id);
        if (rearms(id)) arm_model(rearm_ms(id));
      };

      for (int step = 0; step < 1500; ++step) {
        const unsigned op = rng() % 20;
        if (op < 9) {
          const std::uint64_t ms = duration();
          arm_real(ms);
          arm_model(ms);
        } else if (op < 13 && !records.empty()) {
          const int id = static_cast<int>(rng() % static_cast<unsigned>(next_id));
          EXPECT_EQ(records[id]->cancel(), !fired[id]) << "cancel of " << id;
          model.cancel(id);
        } else {
          m->pass();
          model.expire(fire_model);
        }
        ASSERT_EQ(m->remaining_values(), model.values()) << "after step " << step;
        ASSERT_EQ(real_calls, model_calls) << "after step " << step;
      }
    }
  }
}

// Off: a period of 0 or less lists nothing, starts no thread and fires
// nothing; cancel is harmless.
TEST(TimeoutManagerOff, APeriodOfZeroOrLessSwitchesTheManagerOff) {
  for (CORBA::Long period : {0, -1, -1000}) {
    SCOPED_TRACE("period " + std::to_string(period));
    auto m = std::make_shared<Manager>(period);
    EXPECT_EQ(m->period(), 0);
    int called = 0;
    Call h([&] { ++called; });
    Record a(m, 0, &h);
    Record b(m, 5000, &h);
    EXPECT_EQ(m->remaining_values(), Values{});
    EXPECT_FALSE(m->thread_started());
    EXPECT_EQ(called, 0);
    EXPECT_TRUE(a.cancel());
    EXPECT_TRUE(a.cancel());
    EXPECT_FALSE(m->thread_started());
  }
}

// --- The manager's thread and its workers -----------------------------------

TEST(TimeoutThread, ARecordFiresOnAWorkerOfTheManager) {
  auto m = std::make_shared<Manager>(20);
  EXPECT_FALSE(m->thread_started());
  Gate fired;
  std::atomic<std::thread::id> handler_thread{};
  Call h([&] {
    handler_thread = std::this_thread::get_id();
    fired.open();
  });
  Record r(m, 0, &h);
  EXPECT_TRUE(m->thread_started());
  ASSERT_TRUE(fired.wait(seconds(20)));
  EXPECT_NE(handler_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(m->workers(), 1u);  // one record wanted one worker
  bounded([&] { m->stop(); });
  EXPECT_FALSE(r.cancel());
  EXPECT_EQ(m->workers(), 0u);
}

// The thread waits for a period that does not run out during the test:
// stop ends the wait, no pass is made, and a record due on the first pass is
// never called back.
TEST(TimeoutThread, StopWhileTheThreadWaitsMakesNoPass) {
  auto m = std::make_shared<Manager>(24 * 3600 * 1000);
  int called = 0;
  Call h([&] { ++called; });
  Record r(m, 0, &h);
  ASSERT_TRUE(m->thread_started());
  bounded([&] { m->stop(); });
  EXPECT_EQ(m->passes(), 0u);
  EXPECT_EQ(m->remaining_values(), (Values{24 * 3600 * 1000}));
  EXPECT_TRUE(r.cancel());
  EXPECT_EQ(called, 0);
  // Stopped: a new record is not listed, and stopping again is harmless.
  Record late(m, 0, &h);
  EXPECT_EQ(m->remaining_values(), Values{});
  EXPECT_TRUE(late.cancel());
  bounded([&] { m->stop(); });
}

// Records of a table of durations, armed one after the other, each noting
// when it fired.
class TimedRecords {
 public:
  TimedRecords(const std::shared_ptr<Manager>& m, std::vector<std::uint64_t> durations)
      : m_durations(std::move(durations)), m_fired(m_durations.size()) {
    for (std::size_t i = 0; i < m_durations.size(); ++i) {
      Fired& f = m_fired[i];
      m_handlers.emplace_back([&f] {
        f.at = SteadyClock::now();
        f.done.open();
      });
      f.before = SteadyClock::now();
      m_records.push_back(std::make_unique<Record>(m, m_durations[i], &m_handlers.back()));
      f.after = SteadyClock::now();
    }
  }

  // Waits for every callback. On the steady clock a record never fires
  // before its duration rounded up to whole ticks, and on an idle machine
  // it fires within a tick after that; the bound asserted adds a generous
  // allowance for a loaded machine.
  void expect_on_time(CORBA::Long period) {
    const milliseconds allowance(2000);
    const std::uint64_t p = static_cast<std::uint64_t>(period);
    milliseconds latest(0);
    for (std::size_t i = 0; i < m_durations.size(); ++i) {
      SCOPED_TRACE("duration " + std::to_string(m_durations[i]) + " ms");
      Fired& f = m_fired[i];
      ASSERT_TRUE(f.done.wait(seconds(30)));
      const milliseconds rounded((m_durations[i] + p - 1) / p * p);
      const auto after_before = std::chrono::duration_cast<milliseconds>(f.at - f.before);
      const auto after_after = std::chrono::duration_cast<milliseconds>(f.at - f.after);
      EXPECT_GE(after_before.count(), rounded.count()) << "early";
      EXPECT_LE(after_after.count(), (rounded + milliseconds(period) + allowance).count());
      latest = std::max(latest, after_after - rounded);
    }
    std::printf("latest callback after its rounded duration: %lld ms (tick %d ms)\n",
                static_cast<long long>(latest.count()), static_cast<int>(period));
  }

 private:
  struct Fired {
    SteadyClock::time_point before, after;  // around the record's construction
    SteadyClock::time_point at;             // written by the handler before `done`
    Gate done;
  };
  std::vector<std::uint64_t> m_durations;
  std::deque<Fired> m_fired;
  std::deque<Call> m_handlers;
  std::vector<std::unique_ptr<Record>> m_records;
};

TEST(TimeoutClock, ARecordNeverFiresEarlyAndAtMostATickLate) {
  constexpr CORBA::Long kPeriod = 50;
  auto m = std::make_shared<Manager>(kPeriod);
  TimedRecords records(m, {0, 1, 49, 50, 51, 120, 300, 500});
  records.expect_on_time(kPeriod);
  bounded([&] { m->stop(); });
}

// A pass that comes late takes every record due by then at once, in due
// order (records due together latest-scheduled first); the later ones stay.
// The clock jumps five hours of one-hour ticks; one worker keeps the
// callbacks in the order they were handed over.
TEST(TimeoutClock, ALatePassCatchesUp) {
  auto m = std::make_shared<MovedClockManager>(kHour, Manager::Bounds{1, 1, seconds(10)});
  CallNames calls;
  Record a(m, 0, calls.handler("A"));                     // due at tick 1
  Record b(m, kHour, calls.handler("B"));                 // 2
  Record c(m, 2 * kHour, calls.handler("C"));             // 3
  Record c2(m, 2 * kHour - 1, calls.handler("C2"));       // 3, scheduled after C
  Record d(m, 9 * kHour, calls.handler("D"));             // 10
  EXPECT_EQ(m->passes(), 0u);
  m->move(hours(5));
  ASSERT_TRUE(eventually([&] { return calls.names().size() == 4; }));
  EXPECT_EQ(calls.names(), (Names{"A", "B", "C2", "C"}));
  EXPECT_EQ(m->passes(), 1u);
  EXPECT_EQ(m->remaining_values(), (Values{5 * std::uint64_t{kHour}}));
  EXPECT_TRUE(d.cancel());
  bounded([&] { m->stop(); });
}

// A handler that blocks holds its worker only: 20 records due one after
// the other meanwhile all fire, each on time.
TEST(TimeoutWorkers, AHandlerThatBlocksDelaysNoOtherRecord) {
  constexpr CORBA::Long kPeriod = 20;
  auto m = std::make_shared<Manager>(kPeriod);
  Gate entered, release;
  Call blocker([&] {
    entered.open();
    release.wait(seconds(60));
  });
  Record blocking(m, 0, &blocker);
  ASSERT_TRUE(entered.wait(seconds(20)));
  std::vector<std::uint64_t> durations;
  for (std::uint64_t i = 0; i < 20; ++i) durations.push_back(i * kPeriod / 2);
  TimedRecords records(m, durations);
  records.expect_on_time(kPeriod);
  release.open();
  bounded([&] { m->stop(); });
  EXPECT_FALSE(blocking.cancel());
}

// Every worker busy: the pool grows to its bound and no further; due
// records then wait in the queue, and one that no worker has taken yet is
// withdrawn by cancel, which answers that no callback will come (none
// does). Once the work is done the workers beyond the core end.
TEST(TimeoutWorkers, ThePoolGrowsToItsBoundAndRecordsWaitBeyondIt) {
  auto m = std::make_shared<Manager>(20, Manager::Bounds{1, 3, milliseconds(100)});
  Gate release;
  std::atomic<int> entered{0}, returned{0};
  Call blocker([&] {
    ++entered;
    release.wait(seconds(60));
    ++returned;
  });
  std::vector<std::unique_ptr<Record>> records;
  for (int i = 0; i < 5; ++i) records.push_back(std::make_unique<Record>(m, 0, &blocker));
  ASSERT_TRUE(eventually([&] { return entered.load() == 3 && m->queued() == 2; }));
  EXPECT_EQ(m->workers(), 3u);
  int never_called = 0;
  for (auto& r : records) never_called += r->cancel() ? 1 : 0;
  EXPECT_EQ(never_called, 2);
  EXPECT_EQ(m->queued(), 0u);
  release.open();
  ASSERT_TRUE(eventually([&] { return returned.load() == 3; }));
  ASSERT_TRUE(eventually([&] { return m->workers() == 1; }));
  bounded([&] { m->stop(); });
  EXPECT_EQ(entered.load(), 3);
}

// stop() while handlers run and records wait for a worker: the handlers
// under way finish and stop returns after them, in every thread that calls
// it; the queued records are dropped (never called back; their cancel says
// so) and no pass follows.
TEST(TimeoutThread, StopWithHandlersUnderWayAndRecordsQueued) {
  auto m = std::make_shared<Manager>(20, Manager::Bounds{2, 2, seconds(10)});
  CallNames calls;
  Gate release;
  std::atomic<int> entered{0};
  auto blocking = [&](const std::string& name) {
    return calls.handler(name, [&, name] {
      ++entered;
      release.wait(seconds(60));
      calls.add(name + " returned");
    });
  };
  Record b1(m, 0, blocking("B1"));
  Record b2(m, 0, blocking("B2"));
  ASSERT_TRUE(eventually([&] { return entered.load() == 2; }));
  Record q1(m, 0, calls.handler("Q1"));
  Record q2(m, 0, calls.handler("Q2"));
  Record q3(m, 20, calls.handler("Q3"));
  Record later(m, 60000, calls.handler("later"));
  ASSERT_TRUE(eventually([&] { return m->queued() == 3; }));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&] {
      m->stop();
      calls.add("stop returned");
    });
  }
  // Once stop has begun, the queue is dropped and a new record is not listed.
  ASSERT_TRUE(eventually([&] { return m->queued() == 0; }));
  Record probe(m, 0, calls.handler("probe"));
  EXPECT_EQ(m->remaining_values().size(), 1u);  // `later` only
  release.open();
  for (std::thread& t : stoppers) t.join();
  Names names = calls.names();
  ASSERT_EQ(names.size(), 6u);
  std::sort(names.begin(), names.begin() + 2);
  std::sort(names.begin() + 2, names.begin() + 4);
  EXPECT_EQ(names, (Names{"B1", "B2", "B1 returned", "B2 returned", "stop returned",
                          "stop returned"}));
  for (Record* q : {&q1, &q2, &q3, &probe, &later}) EXPECT_TRUE(q->cancel());
  EXPECT_FALSE(b1.cancel());
  EXPECT_EQ(m->workers(), 0u);
}

TEST(TimeoutThread, AManagerWhoseThreadNeverStartedStopsAtOnce) {
  auto m = std::make_shared<Manager>(20);
  EXPECT_FALSE(m->thread_started());
  bounded([&] { m->stop(); });
  EXPECT_FALSE(m->thread_started());
  Call h([] {});
  Record r(m, 0, &h);
  EXPECT_FALSE(m->thread_started());
  EXPECT_EQ(m->remaining_values(), Values{});
  EXPECT_TRUE(r.cancel());
}

// A handler may stop its own manager: stop returns at once on its worker,
// a record due with it that no worker has taken is dropped, and a later
// stop (or the destructor) waits for the threads. One worker, and a clock
// moved one tick, make both records due in one pass.
TEST(TimeoutThread, AHandlerMayStopItsOwnManager) {
  auto m = std::make_shared<MovedClockManager>(kHour, Manager::Bounds{1, 1, seconds(10)});
  CallNames calls;
  Gate done;
  Record a(m, 0, calls.handler("A"));
  Record b(m, 0, calls.handler("B", [&] {
    m->stop();
    done.open();
  }));
  Record later(m, kHour, calls.handler("later"));
  m->move(hours(1));
  ASSERT_TRUE(done.wait(seconds(20)));
  bounded([&] { m->stop(); });
  EXPECT_EQ(calls.names(), (Names{"B"}));
  EXPECT_EQ(m->passes(), 1u);
  EXPECT_TRUE(a.cancel());
  EXPECT_TRUE(later.cancel());
}

// A record holds a use of its manager: when a handler deletes the record
// that holds the last use, the manager goes once the pass is over (not
// under the handler's feet), and its thread ends without touching it again.
TEST(TimeoutThread, AHandlerMayDropTheLastUseOfTheManager) {
  // Both flags are written on the manager's thread and read after `gone`.
  bool handler_returned = false;
  bool destroyed_after_the_handler = false;
  class Watched : public Manager {
   public:
    Watched(const bool& returned, bool& after) : Manager(20), m_returned(returned), m_after(after) {}
    ~Watched() override {
      m_after = m_returned;
      gone.set_value();
    }
    std::promise<void> gone;

   private:
    const bool& m_returned;
    bool& m_after;
  };
  auto m = std::make_shared<Watched>(handler_returned, destroyed_after_the_handler);
  std::future<void> gone = m->gone.get_future();
  Record* record = nullptr;
  Call h([&] {
    delete record;  // the last use of the manager
    handler_returned = true;
  });
  record = new Record(m, 0, &h);
  m.reset();
  ASSERT_EQ(gone.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(destroyed_after_the_handler);
}

}  // namespace
