// A subordinate in a peer process under a two-phase superior that the test
// plays: prepare runs the subordinate's before_completion phase and votes,
// the superior's decision (or, after a commit vote, the superior's answer to
// the ping) completes it, and an outcome that differs from the vote is
// reported to the superior as a heuristic until it forgets.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/ForeignSuperiorFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";

ZV_Test::ImportPlan plan(const char* name, unsigned synchronizations) {
  ZV_Test::ImportPlan p;
  p.name = name;
  p.with_resource = true;
  p.commit_fault = "None";
  p.synchronizations = synchronizations;
  p.first_before = "None";
  p.rollback_only = false;
  return p;
}

// The peer and a superior of the test's ORB whose context carries a
// time-out of 1 s.
class TwoPhase : public ForeignSuperiorFixture {
 protected:
  TwoPhase() : ForeignSuperiorFixture("two-phase-1") {}

  // Imports the superior's transaction as `p` says; returns the interposed
  // resource the superior got.
  CosTransactions::Resource_ptr import(const ZV_Test::ImportPlan& p) {
    sub = peer->peer()->import_planned(superior->context(), p);
    EXPECT_EQ(superior->coordinator().registrations, 1);
    return superior->coordinator().resource();
  }
  int count(int event) {
    auto ids = peer->events().ids();
    return static_cast<int>(std::count(ids.begin(), ids.end(), event));
  }
};

// --- prepare that votes to roll back ----------------------------------------

struct RollbackVoteCase {
  const char* name;
  bool rollback_only;        // the subordinate is marked rollback-only
  const char* first_before;  // what b.s1's before_completion does
  Calls calls;               // what the peer's participants get
  int before_failures;       // events 103
};

void PrintTo(const RollbackVoteCase& c, std::ostream* os) { *os << c.name; }

class VoteRollback : public TwoPhase, public ::testing::WithParamInterface<RollbackVoteCase> {};

TEST_P(VoteRollback, RollsTheSubordinateBack) {
  ZV_Test::ImportPlan p = plan("b", 2);
  p.rollback_only = GetParam().rollback_only;
  p.first_before = GetParam().first_before;
  CosTransactions::Resource_var r = import(p);
  EXPECT_EQ(r->prepare(), CosTransactions::VoteRollback);
  EXPECT_EQ(peer->calls(), GetParam().calls);
  EXPECT_EQ(count(103), GetParam().before_failures);
  EXPECT_TRUE(eventually([&] { return !resource_active(*superior); }));
  EXPECT_TRUE(eventually([&] { return !sub_active(*superior); }));
  EXPECT_EQ(outcome([&] { r->commit(); }), kGone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VoteRollback,
    ::testing::Values(
        // No before_completion at all.
        RollbackVoteCase{"MarkedRollbackOnly", true, "None",
                         {"b.r.rollback", "b.s1.after_completion(StatusRolledBack)",
                          "b.s2.after_completion(StatusRolledBack)"},
                         0},
        // The walk stops at the synchronization that decided.
        RollbackVoteCase{"SynchronizationMarksRollbackOnly", false, "RollbackOnly",
                         {"b.s1.before_completion", "b.r.rollback",
                          "b.s1.after_completion(StatusRolledBack)",
                          "b.s2.after_completion(StatusRolledBack)"},
                         0},
        RollbackVoteCase{"SynchronizationRaises", false, "Unknown",
                         {"b.s1.before_completion", "b.r.rollback",
                          "b.s1.after_completion(StatusRolledBack)",
                          "b.s2.after_completion(StatusRolledBack)"},
                         1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the superior's decision after a commit vote ---------------------------

struct DecisionCase {
  const char* name;
  bool with_resource;
  const char* commit_fault;  // b.r's commit_one_phase
  bool commit;               // the superior's decision
  const char* answer;        // what the superior's call gives
  Calls after_vote;          // what the peer's participants get after the vote
  bool heuristic;            // the interposed resource stays until forget
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class Decision : public TwoPhase, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, CompletesTheSubordinateWithoutASecondBeforeCompletion) {
  const DecisionCase& c = GetParam();
  ZV_Test::ImportPlan p = plan("b", 1);
  p.with_resource = c.with_resource;
  p.commit_fault = c.commit_fault;
  CosTransactions::Resource_var r = import(p);
  ASSERT_EQ(r->prepare(), CosTransactions::VoteCommit);
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion"}));
  auto decide = [&] {
    if (c.commit) {
      r->commit();
    } else {
      r->rollback();
    }
  };
  EXPECT_EQ(outcome(decide), c.answer);
  Calls expected{"b.s1.before_completion"};
  expected.insert(expected.end(), c.after_vote.begin(), c.after_vote.end());
  EXPECT_EQ(peer->calls(), expected);
  EXPECT_TRUE(eventually([&] { return !sub_active(*superior); }));
  if (c.heuristic) {
    // Remembered until the superior forgets: a repeated decision hears the
    // same, and nothing more reaches the participants.
    EXPECT_TRUE(resource_active(*superior));
    EXPECT_EQ(outcome(decide), c.answer);
    EXPECT_EQ(peer->calls(), expected);
    r->forget();
  }
  EXPECT_TRUE(eventually([&] { return !resource_active(*superior); }));
  EXPECT_EQ(outcome(decide), kGone);
  EXPECT_EQ(count(208), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"Commit", true, "None", true, "ok",
                     {"b.r.commit_one_phase", "b.s1.after_completion(StatusCommitted)"}, false},
        DecisionCase{"CommitWithoutResource", false, "None", true, "ok",
                     {"b.s1.after_completion(StatusCommitted)"}, false},
        DecisionCase{"CommitButTheResourceRollsBack", true, "TransactionRolledBack", true,
                     "HeuristicRollback",
                     {"b.r.commit_one_phase", "b.s1.after_completion(StatusRolledBack)"}, true},
        DecisionCase{"CommitWithUnknownOutcome", true, "CommFailure", true, "HeuristicHazard",
                     {"b.r.commit_one_phase", "b.s1.after_completion(StatusUnknown)"}, true},
        DecisionCase{"Rollback", true, "None", false, "ok",
                     {"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the superior's answer to the ping after a commit vote ------------------

struct PingCase {
  const char* name;
  Fault fault;  // what replay_completion raises, or Fault::None
  CosTransactions::Status status;
  Calls after_vote;
  int superior_gone;  // events 208
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class PingAfterVote : public TwoPhase, public ::testing::WithParamInterface<PingCase> {};

TEST_P(PingAfterVote, LetsThePreparedSubordinateFinishAlone) {
  CosTransactions::Resource_var r = import(plan("b", 1));
  ASSERT_EQ(r->prepare(), CosTransactions::VoteCommit);
  superior->recovery().status = GetParam().status;
  superior->recovery().fault = GetParam().fault;
  Calls expected{"b.s1.before_completion"};
  expected.insert(expected.end(), GetParam().after_vote.begin(), GetParam().after_vote.end());
  ASSERT_TRUE(eventually([&] { return peer->calls().size() >= expected.size(); }));
  EXPECT_EQ(peer->calls(), expected);
  EXPECT_TRUE(eventually([&] { return !resource_active(*superior); }));
  EXPECT_TRUE(eventually([&] { return !sub_active(*superior); }));
  EXPECT_EQ(count(208), GetParam().superior_gone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PingAfterVote,
    ::testing::Values(
        PingCase{"SuperiorCommitted", Fault::None, CosTransactions::StatusCommitted,
                 {"b.r.commit_one_phase", "b.s1.after_completion(StatusCommitted)"}, 0},
        PingCase{"SuperiorRolledBack", Fault::None, CosTransactions::StatusRolledBack,
                 {"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}, 1},
        PingCase{"SuperiorGone", Fault::ObjectNotExist, CosTransactions::StatusActive,
                 {"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}, 1},
        PingCase{"SuperiorKnowsNoSuchTransaction", Fault::None,
                 CosTransactions::StatusNoTransaction,
                 {"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A superior that cannot be reached after the commit vote may still commit:
// the subordinate stays prepared (event 218, once), keeps asking, and
// commits when the superior answers so.
TEST_F(TwoPhase, AnUnreachableSuperiorLeavesThePreparedSubordinateWaiting) {
  CosTransactions::Resource_var r = import(plan("b", 1));
  ASSERT_EQ(r->prepare(), CosTransactions::VoteCommit);
  superior->recovery().fault = Fault::CommFailure;
  const int asked = superior->recovery().replays;
  ASSERT_TRUE(peer->events().wait_for(218, seconds(10)));
  ASSERT_TRUE(eventually([&] { return superior->recovery().replays >= asked + 3; }));
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion"}));
  EXPECT_TRUE(resource_active());
  superior->recovery().status = CosTransactions::StatusCommitted;
  superior->recovery().fault = Fault::None;
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion", "b.r.commit_one_phase",
                                  "b.s1.after_completion(StatusCommitted)"}));
  EXPECT_EQ(count(218), 1);
  EXPECT_EQ(count(208), 0);
}

// With a wait limit, a prepared subordinate whose superior stays out of
// reach rolls back on its own (event 219), and the superior that comes
// back to commit hears HeuristicRollback until it forgets.
class TwoPhaseWaitLimit : public ForeignSuperiorFixture {
 protected:
  TwoPhaseWaitLimit()
      : ForeignSuperiorFixture("two-phase-limit-1", {"plugins:ots_vesk:prepared_wait_limit=1"}) {}
};

TEST_F(TwoPhaseWaitLimit, EndsInAHeuristicRollbackTheSuperiorHears) {
  sub = peer->peer()->import_planned(superior->context(), plan("b", 1));
  CosTransactions::Resource_var r = superior->coordinator().resource();
  ASSERT_EQ(r->prepare(), CosTransactions::VoteCommit);
  superior->recovery().fault = Fault::CommFailure;
  ASSERT_TRUE(peer->events().wait_for(219, seconds(10)));
  EXPECT_TRUE(eventually([&] { return !sub_active(); }));
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion", "b.r.rollback",
                                  "b.s1.after_completion(StatusRolledBack)"}));
  EXPECT_TRUE(resource_active());
  EXPECT_EQ(outcome([&] { r->commit(); }), "HeuristicRollback");
  EXPECT_EQ(outcome([&] { r->commit(); }), "HeuristicRollback");
  r->forget();
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
}

// --- otids that differ only in formatID ------------------------------------

TEST_F(TwoPhase, OtidsThatDifferOnlyInFormatIdAreTwoTransactions) {
  other = std::make_unique<ForeignSuperior>(*orb, "two-phase-1", 1, 2);
  CosTransactions::Control_var first = peer->peer()->import_planned(superior->context(), plan("a", 1));
  CosTransactions::Control_var second = peer->peer()->import_planned(other->context(), plan("b", 1));
  EXPECT_FALSE(first->_is_equivalent(second.in()));
  CosTransactions::Coordinator_var first_coord = first->get_coordinator();
  CosTransactions::Coordinator_var second_coord = second->get_coordinator();
  CosTransactions::PropagationContext_var first_ctx = first_coord->get_txcontext();
  CosTransactions::PropagationContext_var second_ctx = second_coord->get_txcontext();
  EXPECT_EQ(first_ctx->current.otid.formatID, 1);
  EXPECT_EQ(second_ctx->current.otid.formatID, 2);
  EXPECT_EQ(count(205), 2);
  // Each superior holds an interposed resource of its own.
  EXPECT_EQ(superior->coordinator().registrations, 1);
  EXPECT_EQ(other->coordinator().registrations, 1);
  CosTransactions::Resource_var ra = superior->coordinator().resource();
  CosTransactions::Resource_var rb = other->coordinator().resource();
  EXPECT_FALSE(ra->_is_equivalent(rb.in()));

  // One commits in two phases, the other rolls back.
  EXPECT_EQ(ra->prepare(), CosTransactions::VoteCommit);
  EXPECT_TRUE(sub_active(*other));
  EXPECT_EQ(outcome([&] { rb->rollback(); }), "ok");
  EXPECT_TRUE(eventually([&] { return !resource_active(*other) && !sub_active(*other); }));
  EXPECT_TRUE(sub_active(*superior));
  EXPECT_TRUE(resource_active(*superior));
  EXPECT_EQ(outcome([&] { ra->commit(); }), "ok");
  EXPECT_TRUE(eventually([&] { return !resource_active(*superior) && !sub_active(*superior); }));
  EXPECT_EQ(peer->calls(), (Calls{"a.s1.before_completion", "b.r.rollback",
                                  "b.s1.after_completion(StatusRolledBack)", "a.r.commit_one_phase",
                                  "a.s1.after_completion(StatusCommitted)"}));
}

}  // namespace
