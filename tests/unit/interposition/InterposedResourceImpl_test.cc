// ZV_OTS_Vesk_InterposedResourceImpl in the test's own ORB, without the
// plug-in: what each call of the superior does to the subordinate, and
// what the ping decides from the superior's answer. The ping runs when the
// test drives the fake time-out manager.
#include "interposition/InterposedResourceImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/TransactionImpl.h"
#include "log/FileDecisionLog.h"
#include "plugin/DecisionLogRecorder.h"
#include "plugin/RecoveredLog.h"
#include "service/DecisionRecorder.h"
#include "timeout/TimeoutHandler.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/InProcessFixture.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using Events = std::vector<int>;

// A subordinate with a resource b.r and a synchronization b.s, and the
// interposed resource that stands for it in a superior played by the test.
class Interposed : public InProcessFixture {
 protected:
  Interposed() {
    const CosTransactions::otid_t superior_otid = make_otid("superior-1", 1);
    ZV_OTS_Vesk_TransactionImpl* tx = nullptr;
    sub = make(0, true, &superior_otid, &tx);
    auto* servant = new ZV_OTS_Vesk_InterposedResourceImpl(
        tx, services.superior_ping_timeout(), poa.in(), &services, &directory);
    interposed = servant->activate();
    CORBA::Object_var rc_obj = orb.activate(recovery.in());
    CosTransactions::RecoveryCoordinator_var rc =
        CosTransactions::RecoveryCoordinator::_narrow(rc_obj.in());
    servant->set_recovery_coordinator(rc.in());
    coord = sub->get_coordinator();
    CosTransactions::Resource_var r = resource("b.r");
    CosTransactions::Synchronization_var s = synchronization("b.s");
    CosTransactions::RecoveryCoordinator_var sub_rc = coord->register_resource(r.in());
    coord->register_synchronization(s.in());
  }

  // One ping period (1 s) of the driven manager: two passes of its 1 s tick.
  void ping_period() {
    services.manager->pass();
    services.manager->pass();
  }
  bool ended() { return directory.resources() == 0; }

  PortableServer::Servant_var<SuperiorRecovery> recovery = new SuperiorRecovery;
  CosTransactions::Control_var sub;
  CosTransactions::Coordinator_var coord;
  CosTransactions::Resource_var interposed;
};

// --- the superior's calls ----------------------------------------------------

struct CallCase {
  const char* name;
  bool rollback_only;  // the subordinate is marked before the superior calls
  const char* calls;   // the superior's calls, in order: "p" prepare, "c" commit,
                       // "1" commit_one_phase, "r" rollback
  std::vector<std::string> answers;
  Calls subordinate;  // what the subordinate's participants get
};

const CallCase kCallCases[] = {
    {"OnePhase", false, "1", {"ok"},
     {"b.s.before_completion", "b.r.commit_one_phase", "b.s.after_completion(StatusCommitted)"}},
    {"TwoPhase", false, "pc", {"VoteCommit", "ok"},
     {"b.s.before_completion", "b.r.commit_one_phase", "b.s.after_completion(StatusCommitted)"}},
    {"PrepareRollbackOnly", true, "p", {"VoteRollback"},
     {"b.r.rollback", "b.s.after_completion(StatusRolledBack)"}},
    {"PreparedThenRolledBack", false, "pr", {"VoteCommit", "ok"},
     {"b.s.before_completion", "b.r.rollback", "b.s.after_completion(StatusRolledBack)"}},
    {"RolledBack", false, "r", {"ok"}, {"b.r.rollback", "b.s.after_completion(StatusRolledBack)"}},
    {"OnePhaseRollbackOnly", true, "1",
     {"TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES"},
     {"b.r.rollback", "b.s.after_completion(StatusRolledBack)"}},
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class SuperiorCalls : public Interposed, public ::testing::WithParamInterface<CallCase> {};

TEST_P(SuperiorCalls, CompleteTheSubordinate) {
  const CallCase& c = GetParam();
  if (c.rollback_only) coord->rollback_only();
  std::vector<std::string> answers;
  for (const char* op = c.calls; *op; ++op) {
    std::string vote;
    const std::string got = outcome([&] {
      switch (*op) {
        case 'p':
          vote = interposed->prepare() == CosTransactions::VoteCommit ? "VoteCommit"
                                                                      : "VoteRollback";
          break;
        case 'c': interposed->commit(); break;
        case '1': interposed->commit_one_phase(); break;
        case 'r': interposed->rollback(); break;
      }
    });
    answers.push_back(vote.empty() ? got : vote);
  }
  EXPECT_EQ(answers, c.answers);
  EXPECT_EQ(log.calls(), c.subordinate);
  EXPECT_TRUE(ended());
  EXPECT_EQ(directory.removed, 1);
  EXPECT_EQ(recovery->replays, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SuperiorCalls, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With two-phase commit, a subordinate that holds a resource that cannot
// prepare (b.L, beside b.r): a superior that commits it in one phase lets it
// commit b.L last, as a top-level coordinator does; one that asks it to
// prepare gets a vote to roll back, and every resource rolls back.
class LoggingRecorder : public ZV_OTS_Vesk_DecisionRecorder {
 public:
  explicit LoggingRecorder(CallLog& log) : m_log(log) {}
  Recorded record_commit(const CosTransactions::otid_t&, const std::vector<std::string>&) override {
    m_log.add("log.commit");
    return Recorded::kDurable;
  }
  Recorded record_last(const CosTransactions::otid_t&, const std::string&,
                       const std::vector<std::string>&) override {
    m_log.add("log.last");
    return Recorded::kDurable;
  }
  Recorded record_prepared(const CosTransactions::otid_t&, const std::string&, const std::string&,
                           const std::vector<std::string>&) override {
    m_log.add("log.prepared");
    return Recorded::kDurable;
  }
  void record_end(const CosTransactions::otid_t&) override { m_log.add("log.end"); }
  void deliver_later(const CosTransactions::otid_t&, const std::vector<std::string>&) override {}

 private:
  CallLog& m_log;
};

struct LastCallCase {
  const char* name;
  char call;  // '1' commit_one_phase, 'p' prepare
  const char* answer;
  Calls subordinate;
};

const LastCallCase kLastCallCases[] = {
    {"OnePhase", '1', "ok",
     {"b.s.before_completion", "b.r.prepare", "log.last", "b.L.commit_one_phase", "log.commit",
      "b.r.commit", "log.end", "b.L.forget_outcome", "b.s.after_completion(StatusCommitted)"}},
    {"Prepare", 'p', "VoteRollback",
     {"b.s.before_completion", "b.r.rollback", "b.L.rollback",
      "b.s.after_completion(StatusRolledBack)"}},
};

void PrintTo(const LastCallCase& c, std::ostream* os) { *os << c.name; }

class SuperiorCallsWithALastResource : public Interposed,
                                       public ::testing::WithParamInterface<LastCallCase> {
 protected:
  SuperiorCallsWithALastResource() {
    services.two_phase = true;
    services.recorder = &recorder;
  }
  ~SuperiorCallsWithALastResource() override { services.recorder = nullptr; }
  LoggingRecorder recorder{log};
};

TEST_P(SuperiorCallsWithALastResource, CommitItOnlyInOnePhase) {
  const LastCallCase& c = GetParam();
  PortableServer::Servant_var<TestLastResource> l = new TestLastResource(log, "b.L");
  CORBA::Object_var obj = orb.activate(l.in());
  CosTransactions::Resource_var last = CosTransactions::Resource::_narrow(obj.in());
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(last.in());
  std::string answer;
  if (c.call == 'p') {
    answer = interposed->prepare() == CosTransactions::VoteCommit ? "VoteCommit" : "VoteRollback";
  } else {
    answer = outcome([&] { interposed->commit_one_phase(); });
  }
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(log.calls(), c.subordinate);
  EXPECT_TRUE(ended());
}

INSTANTIATE_TEST_SUITE_P(Table, SuperiorCallsWithALastResource, ::testing::ValuesIn(kLastCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the ping ------------------------------------------------------------------

struct PingCase {
  const char* name;
  bool prepared;  // the superior had the subordinate vote first
  Fault fault;    // what replay_completion raises
  CosTransactions::Status status;  // else what it answers
  Calls after;    // what the subordinate's participants get from the ping
  Events events;
};

// Rolled back alone: the participants hear it; events 208 (the superior is
// taken for gone) and 202 (the subordinate rolled back).
const Calls kAlone = {"b.r.rollback", "b.s.after_completion(StatusRolledBack)"};
const Events kAloneEvents = {208, 202};

const PingCase kPingCases[] = {
    {"NotPreparedWaits", false, Fault::NotPrepared, CosTransactions::StatusActive, {}, {}},
    {"ActiveWaits", false, Fault::None, CosTransactions::StatusActive, {}, {}},
    {"GoneRollsBack", false, Fault::ObjectNotExist, CosTransactions::StatusActive, kAlone,
     kAloneEvents},
    {"NoTransactionRollsBack", false, Fault::None, CosTransactions::StatusNoTransaction, kAlone,
     kAloneEvents},
    {"UnreachableRollsBack", false, Fault::CommFailure, CosTransactions::StatusActive, kAlone,
     kAloneEvents},
    // After a commit vote the superior's own outcome decides.
    {"PreparedWaits", true, Fault::None, CosTransactions::StatusPrepared, {}, {}},
    {"PreparedCommits", true, Fault::None, CosTransactions::StatusCommitted,
     {"b.r.commit_one_phase", "b.s.after_completion(StatusCommitted)"}, {}},
    {"PreparedRollsBack", true, Fault::None, CosTransactions::StatusRolledBack, kAlone,
     kAloneEvents},
    {"PreparedAndGone", true, Fault::ObjectNotExist, CosTransactions::StatusActive, kAlone,
     kAloneEvents},
    {"PreparedAndNoTransaction", true, Fault::None, CosTransactions::StatusNoTransaction, kAlone,
     kAloneEvents},
    // A superior out of reach may still commit: the prepared subordinate
    // waits (event 218, once a spell) and asks again.
    {"PreparedAndUnreachableWaits", true, Fault::CommFailure, CosTransactions::StatusActive, {},
     {218}},
    {"PreparedAndFailingWaits", true, Fault::Unknown, CosTransactions::StatusActive, {}, {218}},
    // A superior that answers, whatever it answers but its decision, is there.
    {"PreparedAndUnknownWaits", true, Fault::None, CosTransactions::StatusUnknown, {}, {}},
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class Ping : public Interposed, public ::testing::WithParamInterface<PingCase> {};

TEST_P(Ping, DecidesFromTheSuperiorsAnswer) {
  const PingCase& c = GetParam();
  Calls expected;
  if (c.prepared) {
    ASSERT_EQ(interposed->prepare(), CosTransactions::VoteCommit);
    expected.push_back("b.s.before_completion");
  }
  recovery->fault = c.fault;
  recovery->status = c.status;
  ping_period();
  EXPECT_EQ(recovery->replays, 1);
  expected.insert(expected.end(), c.after.begin(), c.after.end());
  EXPECT_EQ(log.calls(), expected);
  EXPECT_EQ(services.event_ids(), c.events);
  EXPECT_EQ(ended(), !c.after.empty());
  if (c.after.empty()) {
    // Waiting: it asks again next period, without a second event.
    ping_period();
    EXPECT_EQ(recovery->replays, 2);
    EXPECT_EQ(services.event_ids(), c.events);
    interposed->rollback();
  }
  EXPECT_TRUE(ended());
}

INSTANTIATE_TEST_SUITE_P(Table, Ping, ::testing::ValuesIn(kPingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Past the wait limit a prepared subordinate whose superior stays out of
// reach rolls back on its own (events 218, 219); the superior's rollback
// then agrees with it and ends the resource, with no heuristic to forget.
TEST_F(Interposed, PastTheWaitLimitItRollsBackAndASuperiorsRollbackAgrees) {
  services.prepared_wait_limit_value = 1;
  ASSERT_EQ(interposed->prepare(), CosTransactions::VoteCommit);
  recovery->fault = Fault::CommFailure;
  ping_period();
  EXPECT_EQ(services.event_ids(), (Events{218}));
  // The limit is on the steady clock, not the manager's ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ping_period();
  EXPECT_EQ(services.event_ids(), (Events{218, 219, 202}));
  EXPECT_EQ(log.calls(), (Calls{"b.s.before_completion", "b.r.rollback",
                                "b.s.after_completion(StatusRolledBack)"}));
  EXPECT_FALSE(ended());
  EXPECT_THROW(interposed->commit(), CosTransactions::HeuristicRollback);
  interposed->rollback();
  EXPECT_TRUE(ended());
}

// A ping that a worker had taken when the superior's prepare cancelled it
// calls back only after prepare armed the next one, as a worker slow to
// start would: the late callback asks no one and leaves the next ping
// armed, which then asks the superior once due, and the resource still
// commits.
TEST_F(Interposed, ALateCallbackOfATakenPingLeavesTheNextPingArmed) {
  std::vector<ZV_OTS_Vesk_TimeoutHandler*> taken;
  for (int pass = 0; pass < 4 && taken.empty(); ++pass) {
    taken = services.manager->pass_without_calls();
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(interposed->prepare(), CosTransactions::VoteCommit);
  const int replays = recovery->replays;
  taken.front()->handle_timeout();
  EXPECT_EQ(recovery->replays, replays);
  ping_period();
  EXPECT_EQ(recovery->replays, replays + 1);
  interposed->commit();
  EXPECT_EQ(log.calls(), (Calls{"b.s.before_completion", "b.r.commit_one_phase",
                                "b.s.after_completion(StatusCommitted)"}));
  EXPECT_TRUE(ended());
}

// With a decision log (two-phase commit), the subordinate counts as
// prepared while it waits for its superior, and the heuristic rollback at
// the wait limit is kept in the log, shown by the watch's figures, until
// the superior forgets it or rolls back, agreeing.
class InterposedWithLog : public Interposed, public ::testing::WithParamInterface<bool> {
 protected:
  InterposedWithLog() {
    ZV_OTS_Vesk_FileDecisionLogOptions options;
    options.dir = tmp.file("log");
    auto log = std::make_unique<ZV_OTS_Vesk_FileDecisionLog>(options);
    log->open();
    recorder = std::make_unique<ZV_OTS_Vesk_DecisionLogRecorder>(std::move(log));
    services.recorder = recorder.get();
  }
  ~InterposedWithLog() override { services.recorder = nullptr; }

  TempDir tmp;
  std::unique_ptr<ZV_OTS_Vesk_DecisionLogRecorder> recorder;
};

TEST_P(InterposedWithLog, TheWaitLimitsHeuristicIsKeptUntilTheSuperiorAnswersIt) {
  const bool forgets = GetParam();
  const auto figures = recorder->figures();
  services.prepared_wait_limit_value = 1;
  ASSERT_EQ(interposed->prepare(), CosTransactions::VoteCommit);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(figures->metrics().oldest_prepared_seconds, 0.002);  // waits for its superior
  recovery->fault = Fault::CommFailure;
  ping_period();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ping_period();
  EXPECT_EQ(services.event_ids(), (Events{218, 219, 202}));
  auto view = figures->view(10);
  ASSERT_EQ(view.heuristics.size(), 1u);
  EXPECT_EQ(view.heuristics[0].heuristic, "HeuristicRollback");
  EXPECT_EQ(view.heuristics[0].participant, "IOR:");  // the fake's text of the resource
  EXPECT_EQ(view.metrics.heuristic_reports, 1u);
  EXPECT_EQ(view.metrics.oldest_prepared_seconds, 0.0);  // no longer waits
  EXPECT_FALSE(ended());

  if (forgets) {
    EXPECT_THROW(interposed->commit(), CosTransactions::HeuristicRollback);
    interposed->forget();
  } else {
    interposed->rollback();
  }
  EXPECT_TRUE(ended());
  EXPECT_EQ(figures->metrics().heuristics_not_cleared, 0u);
  services.recorder = nullptr;
  recorder.reset();
  std::vector<ZV_OTS_Vesk_LogRecord> records;
  for (const auto& f : ZV_OTS_Vesk_FileDecisionLog::read_all(tmp.file("log"))) {
    records.push_back(f.record);
  }
  using Type = ZV_OTS_Vesk_LogRecord::Type;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, Type::heuristic);
  EXPECT_EQ(records[1].type, Type::heuristic_forgotten);
  EXPECT_EQ(records[2].type, Type::end);
  EXPECT_EQ(ZV_OTS_Vesk_RecoveredLog::read(records).live_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, InterposedWithLog, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Forgets" : "RollsBack");
                         });

}  // namespace
