// ZV_OTS_Vesk_TimeoutManager and ZV_OTS_Vesk_Timeout: the tick arithmetic,
// the order of the list and of the callbacks (passes driven by the test),
// and the manager's thread (a short real period).
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
#include "tests/support/Gate.h"
#include "timeout/TimeoutManager.h"

namespace {

using Manager = ZV_OTS_Vesk_TimeoutManager;
using Values = std::vector<std::uint64_t>;
using Names = std::vector<std::string>;
using ZV_Test::Gate;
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

// A manager whose own thread does nothing: the test runs every pass itself.
using DrivenManager = ZV_Test::DrivenTimeoutManager;

// A manager that counts the passes its thread makes.
class CountingManager : public Manager {
 public:
  using Manager::Manager;
  ~CountingManager() override { stop(); }
  void expire() override {
    pass_thread = std::this_thread::get_id();
    ++passes;
    Manager::expire();
  }
  std::atomic<int> passes{0};
  std::atomic<std::thread::id> pass_thread{};
};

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
    m->expire();
    EXPECT_EQ(called, 0);
    EXPECT_TRUE(a.cancel());
    EXPECT_TRUE(a.cancel());
    EXPECT_FALSE(m->thread_started());
  }
}

// --- The manager's thread ---------------------------------------------------

TEST(TimeoutThread, ARecordFiresOnTheManagersThread) {
  auto m = std::make_shared<CountingManager>(20);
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
  EXPECT_EQ(handler_thread.load(), m->pass_thread.load());
  bounded([&] { m->stop(); });
  EXPECT_FALSE(r.cancel());
}

// The thread waits for a period that does not run out during the test:
// stop ends the wait, no pass is made, and a record due on the first pass is
// never called back.
TEST(TimeoutThread, StopWhileTheThreadWaitsMakesNoPass) {
  auto m = std::make_shared<CountingManager>(24 * 3600 * 1000);
  int called = 0;
  Call h([&] { ++called; });
  Record r(m, 0, &h);
  ASSERT_TRUE(m->thread_started());
  bounded([&] { m->stop(); });
  EXPECT_EQ(m->passes.load(), 0);
  EXPECT_EQ(m->remaining_values(), (Values{24 * 3600 * 1000}));
  EXPECT_TRUE(r.cancel());
  EXPECT_EQ(called, 0);
  // Stopped: a new record is not listed, and stopping again is harmless.
  Record late(m, 0, &h);
  EXPECT_EQ(m->remaining_values(), Values{});
  EXPECT_TRUE(late.cancel());
  bounded([&] { m->stop(); });
}

// stop() during a pass lets the pass finish (every record due in it is
// called back) and returns after it, in every thread that calls it; no
// further pass follows.
TEST(TimeoutThread, StopDuringAPassLetsThePassFinish) {
  auto m = std::make_shared<CountingManager>(250);
  CallNames calls;
  Gate entered, release;
  Record a(m, 0, calls.handler("A"));
  Record b(m, 0, calls.handler("B", [&] {
    entered.open();
    release.wait();
  }));
  Record later(m, 250, calls.handler("later"));
  ASSERT_TRUE(entered.wait(seconds(20)));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&] {
      m->stop();
      calls.add("stop returned");
    });
  }
  // Once stop has begun, a new record is no longer listed.
  ZV_OTS_Vesk_TimeoutHandler* never = calls.handler("probe");
  bool stopping = false;
  for (int i = 0; i < 1000000 && !stopping; ++i) {
    Record probe(m, 0, never);
    stopping = m->remaining_values().size() == 2;  // A and later only
    if (!stopping) std::this_thread::yield();
  }
  EXPECT_TRUE(stopping);
  release.open();
  for (std::thread& t : stoppers) t.join();
  EXPECT_EQ(calls.names(), (Names{"B", "A", "stop returned", "stop returned"}));
  EXPECT_EQ(m->passes.load(), 1);
  EXPECT_TRUE(later.cancel());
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

// A handler may stop its own manager: the pass still finishes, the thread
// ends after it, and a later stop (or the destructor) waits for that end.
TEST(TimeoutThread, AHandlerMayStopItsOwnManager) {
  auto m = std::make_shared<CountingManager>(20);
  CallNames calls;
  Gate done;
  Record a(m, 0, calls.handler("A", [&] { done.open(); }));
  Record b(m, 0, calls.handler("B", [&] { m->stop(); }));
  Record later(m, 100, calls.handler("later"));
  ASSERT_TRUE(done.wait(seconds(20)));
  bounded([&] { m->stop(); });
  EXPECT_EQ(calls.names(), (Names{"B", "A"}));
  EXPECT_EQ(m->passes.load(), 1);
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
