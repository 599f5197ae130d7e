// Time-outs of transactions of the real service (with a short tick), and
// completions that race each other.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The three answers have to be kept apart: kTimedOut says that the service itself ended the
// transaction, kInProgress that another completion is under way, and kGone that the transaction is
// no longer known.
constexpr const char* kTimedOut = "TRANSACTION_ROLLEDBACK 0x5a560a00 COMPLETED_YES";
constexpr const char* kInProgress = "BAD_INV_ORDER 0x5a560a00 COMPLETED_NO";
constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";

// Asks `coord` for its status: the status's name, or the outcome.
std::string status_of(CosTransactions::Coordinator_ptr coord) {
  // Filled only if get_status returns. Otherwise the exception's text is the result, so a caller
  // can wait for kGone just as for the name of a status.
  std::string status;
  const std::string o = outcome([&] { status = status_name(coord->get_status()); });
  return o == "ok" ? status : o;
}

// Asks again until the answer is `wanted` or `limit` has passed.
bool eventually_status(CosTransactions::Coordinator_ptr coord, const std::string& wanted,
                       milliseconds limit = seconds(20)) {
  return eventually([&] { return status_of(coord) == wanted; }, limit);
}

class Timeout : public ServiceFixture {
 protected:
  void SetUp() override {
    start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
  }

  // A transaction of `seconds` with resource r and synchronization s.
  void begin(CORBA::ULong time_out) {
    control = factory()->create(time_out);
    coord = control->get_coordinator();
    term = control->get_terminator();
    // The raw pointer is kept in the fixture so that a test can still install a hook after
    // begin(), while the transaction is already running.
    rref = resource("r", &r);
    sref = synchronization("s");
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
    coord->register_synchronization(sref.in());
  }

  // Lets a transaction of `time_out` seconds, begun now and left alone,
  // time out: once it has, the time-out thread has passed every earlier
  // due time. Its time-out is the one event it adds (checked here).
  void witness_timeout(CORBA::ULong time_out) {
    CosTransactions::Control_var w = factory()->create(time_out);
    CORBA::String_var name = CosTransactions::Coordinator_var(w->get_coordinator())->get_transaction_name();
    ASSERT_TRUE(server().events().wait_for(207, seconds(20)));
    EXPECT_EQ(server().events().with_id(207).at(0)["message"],
              std::string("transaction with id: ") + name.in() + " timed out");
  }

  CosTransactions::Control_var control;
  CosTransactions::Coordinator_var coord;
  CosTransactions::Terminator_var term;
  TestResource* r = nullptr;
  CosTransactions::Resource_var rref;
  CosTransactions::Synchronization_var sref;
};

TEST_F(Timeout, LeftAloneItIsRolledBackOnTheTimeoutThread) {
  begin(1);
  CORBA::String_var name = coord->get_transaction_name();
  // This is the last call expected, so once it is in the log, the comparison that follows sees the
  // complete sequence.
  ASSERT_TRUE(log().wait_for("s.after_completion(StatusRolledBack)", seconds(20)));
  EXPECT_EQ(log().calls(), (Calls{"r.rollback", "s.after_completion(StatusRolledBack)"}));
  // Waited for separately, since the participants' log does not say whether the event has arrived
  // yet.
  ASSERT_TRUE(server().events().wait_for(207, seconds(5)));
  auto e = server().events().with_id(207).at(0);
  EXPECT_EQ(e["message"], std::string("transaction with id: ") + name.in() + " timed out");
  EXPECT_EQ(work_events(), (std::vector<int>{207}));
  // Once the rollback is over, a late client still learns what happened,
  // and nothing else.
  EXPECT_TRUE(eventually_status(coord.in(), "StatusRolledBack"));
  // A late commit hears of the time-out whether or not it asks for heuristics. A late rollback
  // succeeds, because what it wants has already happened. Operations that need a live transaction
  // get kGone.
  EXPECT_EQ(outcome([&] { term->commit(true); }), kTimedOut);
  EXPECT_EQ(outcome([&] { term->commit(false); }), kTimedOut);
  EXPECT_EQ(outcome([&] { term->rollback(); }), "ok");
  EXPECT_EQ(outcome([&] { coord->rollback_only(); }), kGone);
  EXPECT_EQ(outcome([&] { coord->get_txcontext(); }), kGone);
  EXPECT_EQ(outcome([&] { coord->register_resource(rref.in()); }), kGone);
  EXPECT_EQ(outcome([&] { control->get_terminator()->commit(true); }), kTimedOut);
  // True although get_status and the terminator still answer: what is left is a memory of the
  // outcome and no longer a transaction.
  EXPECT_TRUE(control->_non_existent());
  EXPECT_EQ(log().calls(), (Calls{"r.rollback", "s.after_completion(StatusRolledBack)"}));
}

// Timed-out transactions answer for a bounded time, and only so many: the
// oldest goes first.
class TimedOutMemory : public Timeout {
 protected:
  // Replaces Timeout's SetUp and does not call it, because the service is started once with all
  // its settings. Two transactions may be remembered, each for a limited period.
  void SetUp() override {
    start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=50", "--set",
                   "plugins:ots_vesk:timed_out_memory_period=2", "--set",
                   "plugins:ots_vesk:timed_out_memory_size=2"});
  }
};

TEST_F(TimedOutMemory, IsBoundedInTimeAndCount) {
  std::vector<CosTransactions::Terminator_var> terms;
  std::vector<CosTransactions::Coordinator_var> coords;
  for (int i = 0; i < 3; ++i) {
    CosTransactions::Control_var c = factory()->create(1);
    terms.push_back(c->get_terminator());
    coords.push_back(c->get_coordinator());
    // One after the other, so that they time out in this order.
    std::this_thread::sleep_for(milliseconds(120));
  }
  // When the third has timed out, the memory of two holds the second and the third, so the first
  // is already unknown while the second still answers.
  ASSERT_TRUE(eventually_status(coords[2].in(), "StatusRolledBack"));
  EXPECT_EQ(outcome([&] { terms[0]->commit(true); }), kGone);  // pushed out by the third
  EXPECT_EQ(outcome([&] { terms[1]->commit(true); }), kTimedOut);
  // Now the period decides instead of the count. The second timed out before the third, so once
  // the third is forgotten, the second must be gone too.
  ASSERT_TRUE(eventually_status(coords[2].in(), kGone, seconds(10)));
  EXPECT_EQ(outcome([&] { terms[1]->commit(true); }), kGone);
  // One event for each time-out, and none when a transaction is forgotten.
  EXPECT_EQ(work_events(), (std::vector<int>{207, 207, 207}));
}

TEST_F(Timeout, CompletionsDuringTheTimeoutRollback) {
  begin(1);
  Gate release;
  // Has to be in place before the second is over. It then keeps the rollback started by the
  // time-out from finishing.
  r->hook = [&](const std::string&) { release.wait(); };
  ASSERT_TRUE(log().wait_for("r.rollback", seconds(20)));
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusRollingBack);
  // The gate is still shut, so neither this commit nor the rollback after it may wait for the
  // resource: both are answered while it is still busy.
  EXPECT_EQ(outcome([&] { term->commit(true); }), kTimedOut);
  EXPECT_EQ(outcome([&] { term->rollback(); }), "ok");
  CosTransactions::Synchronization_var s2 = synchronization("s2");
  // During the rollback the transaction still exists and answers Inactive. The same kind of call
  // gets kGone once the rollback is over.
  EXPECT_EQ(outcome([&] { coord->register_synchronization(s2.in()); }), "Inactive");
  EXPECT_EQ(outcome([&] { coord->rollback_only(); }), "Inactive");
  release.open();
  // Also keeps the gate alive until the resource's call is through, since the hook refers to it.
  ASSERT_TRUE(log().wait_for("s.after_completion(StatusRolledBack)", seconds(20)));
}

TEST_F(Timeout, CommittedInTimeNeverFires) {
  begin(1);
  term->commit(true);
  // Past the due time, which a later transaction's time-out shows.
  witness_timeout(1);
  EXPECT_EQ(log().calls(), (Calls{"s.before_completion", "r.commit_one_phase",
                                  "s.after_completion(StatusCommitted)"}));
  EXPECT_EQ(work_events(), std::vector<int>{207});  // the witness's alone
}

TEST_F(Timeout, DueWhileACommitRunsDoesNothing) {
  begin(1);
  Gate release;
  r->hook = [&](const std::string& op) {
    if (op == "commit_one_phase") release.wait();
  };
  std::future<std::string> commit =
      std::async(std::launch::async, [&] { return outcome([&] { term->commit(true); }); });
  ASSERT_TRUE(log().wait_for("r.commit_one_phase", seconds(20)));
  witness_timeout(1);
  release.open();
  EXPECT_EQ(commit.get(), "ok");
  EXPECT_EQ(log().calls(), (Calls{"s.before_completion", "r.commit_one_phase",
                                  "s.after_completion(StatusCommitted)"}));
  EXPECT_EQ(work_events(), std::vector<int>{207});  // the witness's alone
}

TEST_F(Timeout, ZeroMeansNoTimeout) {
  begin(0);
  witness_timeout(1);
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusActive);
  term->commit(true);
  EXPECT_EQ(work_events(), std::vector<int>{207});  // the witness's alone
}

class TimeoutOff : public Timeout {
 protected:
  void SetUp() override {
    start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=0"});
  }
};

TEST_F(TimeoutOff, ATickOfZeroSwitchesTimeoutsOff) {
  begin(1);
  // Well over twice the transaction's own time-out of one second, which has no effect without a
  // tick.
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusActive);
  EXPECT_EQ(outcome([&] { term->commit(true); }), "ok");
}

// A second completion while the first is asking the resource.
struct SecondCase {
  const char* name;
  CORBA::ULong time_out;
  bool first_is_commit;
  // What a second commit and a second rollback hear while the first completion is still waiting
  // for the resource.
  const char* second_commit;
  const char* second_rollback;
};

void PrintTo(const SecondCase& c, std::ostream* os) { *os << c.name; }

class SecondCompletion : public Timeout, public ::testing::WithParamInterface<SecondCase> {};

TEST_P(SecondCompletion, WhileTheFirstRuns) {
  const SecondCase& c = GetParam();
  // The 30 seconds of some rows are longer than the wait of at most 20 below, so the time-out is
  // set but not meant to expire.
  begin(c.time_out);
  Gate release;
  r->hook = [&](const std::string&) { release.wait(); };
  std::future<std::string> first = std::async(std::launch::async, [&] {
    return outcome([&] { c.first_is_commit ? term->commit(true) : term->rollback(); });
  });
  ASSERT_TRUE(log().wait_for(c.first_is_commit ? "r.commit_one_phase" : "r.rollback", seconds(20)));
  // Both calls are made with the gate shut, so they must be answered without waiting for the first
  // completion.
  EXPECT_EQ(outcome([&] { term->commit(true); }), c.second_commit);
  EXPECT_EQ(outcome([&] { term->rollback(); }), c.second_rollback);
  release.open();
  EXPECT_EQ(first.get(), "ok");
  // Completed by a client and not by the clock, the transaction is not remembered: the answer is
  // kGone and not kTimedOut.
  EXPECT_EQ(outcome([&] { term->commit(true); }), kGone);
}

// The rows with 0 and with 30 seconds expect the same answers, so merely having a time-out changes
// nothing. In RollbackWithTimeout, for example, a second commit gets kInProgress and a second
// rollback "ok".
INSTANTIATE_TEST_SUITE_P(
    Table, SecondCompletion,
    // TIMEDOUT only after a real time-out; a quiet rollback only while the
    // completion under way is itself a rollback.
    ::testing::Values(SecondCase{"CommitWithoutTimeout", 0, true, kInProgress, kInProgress},
                      SecondCase{"RollbackWithoutTimeout", 0, false, kInProgress, "ok"},
                      SecondCase{"CommitWithTimeout", 30, true, kInProgress, kInProgress},
                      SecondCase{"RollbackWithTimeout", 30, false, kInProgress, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
