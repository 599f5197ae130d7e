// Superiors and participants that never answer: the daemon bounds every
// call to them by its call time-out, keeps serving other transactions
// meanwhile, and still shuts down within a bound. The hanging servants live
// in the test's ORB (a thread per connection) and are released at the end.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kCallTimeout{1000};

class HangingPeers : public ServiceFixture {
 protected:
  void SetUp() override {
    start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=50", "--set",
                   "plugins:ots_vesk:call_timeout=" + std::to_string(kCallTimeout.count())});
  }
  void TearDown() override {
    // Before the client ORB goes: its end waits for the hanging upcalls.
    release->open();
    superiors.clear();
    for (auto& f : pending) f.wait_for(seconds(20));
  }

  // A resource of the test whose operation `op` does not answer until the
  // test ends.
  CosTransactions::Resource_ptr hanging_resource(const std::string& name, const std::string& op) {
    TestResource* servant = nullptr;
    CosTransactions::Resource_ptr r = resource(name, &servant);
    std::shared_ptr<Gate> gate = release;
    servant->hook = [gate, op](const std::string& called) {
      if (called == op) gate->wait(seconds(20));
    };
    return r;
  }
  CosTransactions::Synchronization_ptr hanging_synchronization(const std::string& name) {
    TestSynchronization* servant = nullptr;
    CosTransactions::Synchronization_ptr s = synchronization(name, &servant);
    std::shared_ptr<Gate> gate = release;
    servant->before_action = [gate] { gate->wait(seconds(20)); };
    return s;
  }
  ForeignSuperior& superior(const std::string& tid) {
    superiors.push_back(std::make_unique<ForeignSuperior>(client(), tid, 0));
    return *superiors.back();
  }
  // Runs `operation` on a thread of its own; its outcome and how long it
  // took, once it ends.
  std::shared_future<std::pair<std::string, milliseconds>> start(std::function<void()> operation) {
    std::shared_future<std::pair<std::string, milliseconds>> f =
        std::async(std::launch::async, [operation] {
          const auto begun = Clock::now();
          std::string result = outcome(operation);
          return std::make_pair(result, std::chrono::duration_cast<milliseconds>(Clock::now() - begun));
        }).share();
    pending.push_back(f);
    return f;
  }
  // Creates a transaction with a well-behaved resource NAME and commits it.
  std::string commit_one(const std::string& name) {
    return outcome([&] {
      CosTransactions::Control_var c = factory()->create(0);
      CosTransactions::Coordinator_var coord = c->get_coordinator();
      CosTransactions::Resource_var r = resource(name);
      CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
      CosTransactions::Terminator_var term = c->get_terminator();
      term->commit(true);
    });
  }
  bool ready(const std::shared_future<std::pair<std::string, milliseconds>>& f,
             milliseconds wait = milliseconds(0)) {
    return f.wait_for(wait) == std::future_status::ready;
  }

  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  std::vector<std::unique_ptr<ForeignSuperior>> superiors;
  std::vector<std::shared_future<std::pair<std::string, milliseconds>>> pending;
};

TEST_F(HangingPeers, ImportsDoNotWaitForASilentSuperior) {
  ForeignSuperior& silent = superior("silent-superior");
  silent.coordinator().registration = Registration::Hang;
  ForeignSuperior& answering = superior("answering-superior");
  CosTransactions::TransactionFactory_var f =
      CosTransactions::TransactionFactory::_duplicate(factory());
  const CosTransactions::PropagationContext silent_context = silent.context();
  auto waiting = start([f, silent_context] {
    CosTransactions::Control_var c = f->recreate(silent_context);
  });
  ASSERT_TRUE(eventually([&] { return silent.coordinator().register_calls > 0; }));
  // Another import goes ahead while the first waits for its superior.
  CosTransactions::Control_var imported = factory()->recreate(answering.context());
  EXPECT_EQ(answering.coordinator().registrations, 1);
  EXPECT_FALSE(ready(waiting));
  ASSERT_TRUE(ready(waiting, seconds(20)));
  EXPECT_EQ(waiting.get().first, "TRANSACTION_UNAVAILABLE 0x0 COMPLETED_NO");
  EXPECT_GE(waiting.get().second, kCallTimeout - milliseconds(100));
  EXPECT_EQ(silent.coordinator().registrations, 0);
  // The answering one is a transaction like any other.
  CosTransactions::Resource_var interposed = answering.coordinator().resource();
  interposed->rollback();
  EXPECT_EQ(work_events(), (std::vector<int>{205, 202}));
}

TEST_F(HangingPeers, ResourceThatDoesNotAnswerMakesTheOutcomeUnknown) {
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var h = hanging_resource("h", "commit_one_phase");
  CosTransactions::Synchronization_var s = synchronization("s");
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(h.in());
  coord->register_synchronization(s.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  auto committing = start([term] { term->commit(true); });
  ASSERT_TRUE(log().wait_for("h.commit_one_phase", seconds(20)));
  // Other transactions of the daemon commit meanwhile.
  for (const char* name : {"o1", "o2", "o3"}) EXPECT_EQ(commit_one(name), "ok") << name;
  EXPECT_FALSE(ready(committing));
  ASSERT_TRUE(ready(committing, seconds(20)));
  EXPECT_EQ(committing.get().first, "HeuristicHazard");
  EXPECT_GE(committing.get().second, kCallTimeout - milliseconds(100));
  ASSERT_TRUE(log().wait_for("s.after_completion(StatusUnknown)", seconds(20)));
  EXPECT_EQ(log().calls(),
            (std::vector<std::string>{"s.before_completion", "h.commit_one_phase",
                                      "o1.commit_one_phase", "o2.commit_one_phase",
                                      "o3.commit_one_phase", "s.after_completion(StatusUnknown)"}));
  EXPECT_EQ(work_events(), (std::vector<int>{100, 212}));
}

struct ShutdownCase {
  const char* name;
  const char* hangs;  // "rollback", "commit_one_phase" or "before_completion"
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class HangingAtShutdown : public HangingPeers, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(HangingAtShutdown, DaemonStillEndsWithinABound) {
  const std::string hangs = GetParam().hangs;
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var r =
      hangs == "before_completion" ? resource("h") : hanging_resource("h", hangs);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  if (hangs == "before_completion") {
    CosTransactions::Synchronization_var s = hanging_synchronization("h");
    coord->register_synchronization(s.in());
  }
  if (hangs != "rollback") {
    // The commit is under way, held by the participant, when the signal comes.
    CosTransactions::Terminator_var term = control->get_terminator();
    start([term] { term->commit(true); });
    ASSERT_TRUE(log().wait_for("h." + hangs, seconds(20)));
  }
  const auto signalled = Clock::now();
  // A few call time-outs at most: every call the shut-down waits for is
  // bounded by one.
  EXPECT_EQ(server().stop(SIGTERM, 5 * kCallTimeout), 0);
  EXPECT_LT(Clock::now() - signalled, 5 * kCallTimeout);
  if (hangs == "rollback") {
    EXPECT_TRUE(log().wait_for("h.rollback", seconds(1)));
  }
  auto ids = server().events().ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 203), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, HangingAtShutdown,
                         ::testing::Values(ShutdownCase{"LiveTransactionsRollback", "rollback"},
                                           ShutdownCase{"CommitInTheResource", "commit_one_phase"},
                                           ShutdownCase{"CommitInASynchronization",
                                                        "before_completion"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
