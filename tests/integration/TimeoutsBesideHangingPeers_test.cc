// Time-outs of the daemon while a participant and a superior hang: one
// transaction's rollback (its time-out's) and one imported transaction's
// superior ping (replay_completion) do not answer until the call time-out,
// and meanwhile 50 other transactions fall due. Each of those is still
// rolled back within a tick of its due time (plus a margin for a loaded
// machine), never before it, and the two hanging calls end at their bound.
// The participants and the superior live in the test's ORB; they note when
// each call arrives.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kTick{100};
// The call time-out, and the superior's ping interval: a ping waits at most
// the smaller of the two, so both hanging calls are bounded by this.
constexpr milliseconds kCallTimeout{5000};
constexpr CORBA::ULong kPingSeconds = 5;
// The hanging participant's transaction falls due with the first ping; the
// others a second later, while both calls hang.
constexpr CORBA::ULong kHangingTimeout = 5;
constexpr CORBA::ULong kOthersTimeout = 6;
constexpr int kOthers = 50;
// What a loaded machine may add to a due time; far less than the hangs,
// which a time-out that waited for them would add.
constexpr milliseconds kMargin{2000};

// When each call arrived (the first of each name), on the test's clock.
class Arrivals {
 public:
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_at.emplace(call, Clock::now());
  }
  std::optional<Clock::time_point> at(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_at.find(call);
    if (it == m_at.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_at.size();
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, Clock::time_point> m_at;
};

// A call expected between two instants of the test's clock.
struct Expected {
  std::string call;
  Clock::time_point earliest;
  Clock::time_point latest;
};

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

class TimeoutsBesideHangingPeers : public ServiceFixture {
 protected:
  void SetUp() override {
    start_service({"--set",
                   "plugins:ots_vesk:transaction_timeout_period=" + std::to_string(kTick.count()),
                   "--set", "plugins:ots_vesk:call_timeout=" + std::to_string(kCallTimeout.count()),
                   "--set",
                   "plugins:ots_vesk:superior_ping_timeout=" + std::to_string(kPingSeconds)});
  }
  void TearDown() override {
    // Before the client ORB goes: its end waits for the hanging upcalls.
    release->open();
    superior.reset();
  }

  // A resource NAME that notes when each of its operations arrives; its
  // rollback hangs until the test ends when `hangs`.
  CosTransactions::Resource_ptr noting_resource(const std::string& name, bool hangs) {
    TestResource* servant = nullptr;
    CosTransactions::Resource_ptr r = resource(name, &servant);
    std::shared_ptr<Gate> gate = release;
    servant->hook = [this, gate, name, hangs](const std::string& op) {
      arrivals.note(name + "." + op);
      if (hangs && op == "rollback") gate->wait(seconds(60));
    };
    return r;
  }

  // A transaction of `time_out` seconds with resource `r`; the instants
  // just before create was sent and just after it returned.
  struct Made {
    CosTransactions::Control_var control;
    Clock::time_point before, after;
  };
  Made make(CORBA::ULong time_out, CosTransactions::Resource_ptr r) {
    Made m;
    m.before = Clock::now();
    m.control = factory()->create(time_out);
    m.after = Clock::now();
    CosTransactions::Coordinator_var coord = m.control->get_coordinator();
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r);
    return m;
  }

  // When the daemon first reports each event of `ids`, polled every 5 ms
  // from now on for at most 30 s (an event not seen is left out).
  std::future<std::map<int, Clock::time_point>> watch_events(std::vector<int> ids) {
    const EventFile& events = server().events();
    return std::async(std::launch::async, [&events, ids] {
      std::map<int, Clock::time_point> seen;
      eventually([&] {
        const std::vector<int> now = events.ids();
        for (int id : ids) {
          if (!seen.count(id) && std::count(now.begin(), now.end(), id) > 0) {
            seen[id] = Clock::now();
          }
        }
        return seen.size() == ids.size();
      }, seconds(30), milliseconds(5));
      return seen;
    });
  }

  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  Arrivals arrivals;
  std::unique_ptr<ForeignSuperior> superior;
};

TEST_F(TimeoutsBesideHangingPeers, OtherTimeoutsFireOnTimeWhileARollbackAndAPingHang) {
  // The failed rollback (101) and the superior taken for gone (208).
  auto reported = watch_events({101, 208});
  // The imported transaction whose superior does not answer its ping.
  superior = std::make_unique<ForeignSuperior>(client(), "hanging-superior", 0);
  std::shared_ptr<Gate> gate = release;
  superior->recovery().hook = [this, gate] {
    arrivals.note("superior.replay_completion");
    gate->wait(seconds(60));
  };
  const Clock::time_point import_before = Clock::now();
  CosTransactions::Control_var imported = factory()->recreate(superior->context());
  const Clock::time_point import_after = Clock::now();

  // The transaction whose participant does not answer its rollback.
  CosTransactions::Resource_var h = noting_resource("h", true);
  const Made hanging = make(kHangingTimeout, h.in());

  std::vector<Made> others;
  std::vector<CosTransactions::Resource_var> resources;
  for (int i = 0; i < kOthers; ++i) {
    resources.emplace_back(noting_resource("o" + std::to_string(i), false));
    others.push_back(make(kOthersTimeout, resources.back().in()));
  }

  // A call due `after` s past [before, after] arrives no earlier than that
  // duration after `before` and within a tick and the margin of the
  // duration after `after`.
  auto due = [](const std::string& call, Clock::time_point before, Clock::time_point after,
                milliseconds duration) {
    return Expected{call, before + duration, after + duration + kTick + kMargin};
  };
  std::vector<Expected> expected = {
      due("superior.replay_completion", import_before, import_after, seconds(kPingSeconds)),
      due("h.rollback", hanging.before, hanging.after, seconds(kHangingTimeout)),
  };
  for (int i = 0; i < kOthers; ++i) {
    expected.push_back(due("o" + std::to_string(i) + ".rollback", others[i].before,
                           others[i].after, seconds(kOthersTimeout)));
  }
  // The others fall due while both calls hang (otherwise the test would
  // show nothing): a second after the hanging calls, and before the bound
  // of the earlier of them.
  ASSERT_LT(others.back().after + seconds(kOthersTimeout) + kTick,
            std::min(import_before, hanging.before) + seconds(kHangingTimeout) + kCallTimeout)
      << "making the transactions took too long for the test to show anything";

  ASSERT_TRUE(eventually([&] { return arrivals.size() == expected.size(); }, seconds(60)))
      << arrivals.size() << " of " << expected.size() << " calls arrived";
  long long latest_lateness = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.call);
    const Clock::time_point at = *arrivals.at(e.call);
    EXPECT_GE(ms(at - e.earliest), 0) << "early";
    EXPECT_LE(ms(at - e.latest), 0) << "late beyond a tick and the margin";
    latest_lateness = std::max(latest_lateness, ms(at - (e.latest - kMargin - kTick)));
  }
  std::printf("latest call after its due time: %lld ms (tick %lld ms)\n", latest_lateness,
              static_cast<long long>(kTick.count()));

  // The hanging calls end at their bound: the daemon reports the failed
  // rollback (101) and the superior it takes for gone (208) once the call
  // time-out has run out after each call arrived, not before and not much
  // later.
  const std::map<int, Clock::time_point> seen = reported.get();
  using Bound = std::pair<int, const char*>;  // the event, the call it ends
  for (const auto& [event, call] : {Bound{101, "h.rollback"},
                                    Bound{208, "superior.replay_completion"}}) {
    SCOPED_TRACE(call);
    ASSERT_EQ(seen.count(event), 1u) << "event " << event << " not reported";
    const Clock::duration waited = seen.at(event) - *arrivals.at(call);
    // The daemon's clock starts a little before the call arrives here.
    EXPECT_GE(ms(waited), ms(kCallTimeout - milliseconds(200)));
    EXPECT_LE(ms(waited), ms(kCallTimeout + kMargin));
  }
  auto ids = server().events().ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 207), kOthers + 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 101), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 208), 1);
}

}  // namespace
