// Commit and rollback of transactions of the real service, seen from a
// client in another process that hosts the participants: the outcome, the
// order of every participant call, the status and the events.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;

// The whole text that outcome() yields is compared, so a changed minor code or completion status
// fails a row too. A participant's own TRANSACTION_ROLLEDBACK shows up with minor code 0 in event
// 101 below; the non-zero code here tells the service's exception from one merely passed on.
constexpr const char* kCommitFailed = "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES";

// What the first synchronization does in before_completion.
enum class Before { Nothing, MarkRollbackOnly, RaiseUnknown };

// One row of the commit table. The rows are filled by position, so swapping the two neighbouring
// flags would still compile and quietly test something else. With `resource` false, `commit_fault`
// and `before` have no effect, because the test applies them only when it creates participants.
struct CommitCase {
  const char* name;
  bool resource;            // a resource and two synchronizations take part
  Fault commit_fault;       // what commit_one_phase raises
  Before before;            // what the first synchronization does
  bool rollback_only;       // marked rollback-only before the commit
  bool report_heuristics;
  const char* outcome;
  Calls calls;
  std::vector<int> events;  // after start-up, without 200
};

// Shared by the rows whose resource fails without a clear answer: it is asked once, and neither
// rollback nor forget follows. It has to stay above the table, which copies it while the file's
// constants are initialized in order.
const Calls kUnknownCalls = {"s1.before_completion", "s2.before_completion", "r.commit_one_phase",
                             "s1.after_completion(StatusUnknown)",
                             "s2.after_completion(StatusUnknown)"};

// The missing calls matter as much as those listed. When s1 marks the transaction or raises in
// before_completion, s2 is no longer asked, r gets rollback instead of commit_one_phase, yet both
// still get after_completion. A mark set before commit skips before_completion altogether. In the
// two HeuristicHazard rows the calls and event 210 are the same; the report flag changes only what
// the caller sees, "HeuristicHazard" or "ok".
const CommitCase kCommitCases[] = {
    {"NoParticipants", false, Fault::None, Before::Nothing, false, true, "ok", {}, {}},
    {"ResourceCommits", true, Fault::None, Before::Nothing, false, true, "ok",
     {"s1.before_completion", "s2.before_completion", "r.commit_one_phase",
      "s1.after_completion(StatusCommitted)", "s2.after_completion(StatusCommitted)"},
     {}},
    {"MarkedRollbackOnlyBefore", true, Fault::None, Before::Nothing, true, true, kCommitFailed,
     {"r.rollback", "s1.after_completion(StatusRolledBack)",
      "s2.after_completion(StatusRolledBack)"},
     {}},
    {"SynchronizationMarksRollbackOnly", true, Fault::None, Before::MarkRollbackOnly, false, true,
     kCommitFailed,
     {"s1.before_completion", "r.rollback", "s1.after_completion(StatusRolledBack)",
      "s2.after_completion(StatusRolledBack)"},
     {}},
    {"SynchronizationRaises", true, Fault::None, Before::RaiseUnknown, false, true, kCommitFailed,
     {"s1.before_completion", "r.rollback", "s1.after_completion(StatusRolledBack)",
      "s2.after_completion(StatusRolledBack)"},
     {103}},
    {"ResourceRaisesRolledBack", true, Fault::TransactionRolledBack, Before::Nothing, false, true,
     kCommitFailed,
     {"s1.before_completion", "s2.before_completion", "r.commit_one_phase",
      "s1.after_completion(StatusRolledBack)", "s2.after_completion(StatusRolledBack)"},
     {100}},
    {"ResourceIsGone", true, Fault::ObjectNotExist, Before::Nothing, false, true, kCommitFailed,
     {"s1.before_completion", "s2.before_completion", "r.commit_one_phase",
      "s1.after_completion(StatusRolledBack)", "s2.after_completion(StatusRolledBack)"},
     {100}},
    {"HeuristicHazardReported", true, Fault::HeuristicHazard, Before::Nothing, false, true,
     "HeuristicHazard",
     {"s1.before_completion", "s2.before_completion", "r.commit_one_phase", "r.forget",
      "s1.after_completion(StatusCommitted)", "s2.after_completion(StatusCommitted)"},
     {210}},
    {"HeuristicHazardNotReported", true, Fault::HeuristicHazard, Before::Nothing, false, false,
     "ok",
     {"s1.before_completion", "s2.before_completion", "r.commit_one_phase", "r.forget",
      "s1.after_completion(StatusCommitted)", "s2.after_completion(StatusCommitted)"},
     {210}},
    // A resource that fails without saying what became of the work: the
    // outcome is unknown, everyone is told so, and the transaction ends.
    // commit_one_phase does not declare HeuristicMixed: a remote resource
    // that raises it reaches the service as CORBA::UNKNOWN.
    {"HeuristicMixedArrivesAsUnknown", true, Fault::HeuristicMixed, Before::Nothing, false, true,
     "HeuristicHazard", kUnknownCalls, {100, 212}},
    {"ResourceCommFailureReported", true, Fault::CommFailure, Before::Nothing, false, true,
     "HeuristicHazard", kUnknownCalls, {100, 212}},
    {"ResourceCommFailureNotReported", true, Fault::CommFailure, Before::Nothing, false, false,
     "COMM_FAILURE 0x0 COMPLETED_MAYBE", kUnknownCalls, {100, 212}},
    {"ResourceUnknownNotReported", true, Fault::Unknown, Before::Nothing, false, false,
     "UNKNOWN 0x0 COMPLETED_MAYBE", kUnknownCalls, {100, 212}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommitCase; failures then show the row's name instead of its raw bytes.
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class Commit : public ServiceFixture, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(Commit, OutcomeCallsStatusAndEvents) {
  const CommitCase& c = GetParam();
  start_service();
  // A time-out of 0 means none, so no time-out can add calls or events to the row, however slowly
  // it runs.
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  // Both references are fetched up front, because the control no longer hands out a terminator
  // once the transaction has ended.
  CosTransactions::Terminator_var term = control->get_terminator();
  if (c.resource) {
    TestResource* r;
    TestSynchronization* s1;
    CosTransactions::Resource_var rref = resource("r", &r);
    CosTransactions::Synchronization_var s1ref = synchronization("s1", &s1);
    CosTransactions::Synchronization_var s2ref = synchronization("s2");
    r->on_commit_one_phase = c.commit_fault;
    if (c.before == Before::RaiseUnknown) s1->on_before = Fault::Unknown;
    if (c.before == Before::MarkRollbackOnly) {
      // The hook borrows the reference without owning it. That holds because it runs during
      // commit, while `coord` is still in scope.
      CosTransactions::Coordinator_ptr raw = coord.in();
      s1->before_action = [raw] { raw->rollback_only(); };
    }
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
    // The order of registration is the order the rows expect: s1 is called before s2, and s1 is
    // the one that misbehaves, which is how a row can show that s2 was skipped.
    coord->register_synchronization(s1ref.in());
    coord->register_synchronization(s2ref.in());
  }
  // Marked only after the registrations, so that there are participants whose rollback can be
  // observed.
  if (c.rollback_only) coord->rollback_only();

  EXPECT_EQ(outcome([&] { term->commit(c.report_heuristics); }), c.outcome);
  // Read without waiting: every participant call, after_completion included, must have been made
  // by the time commit returns.
  EXPECT_EQ(log().calls(), c.calls);
  EXPECT_EQ(work_events(), c.events);
  EXPECT_EQ(outcome([&] { coord->get_status(); }), "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO");
  EXPECT_EQ(outcome([&] { control->get_terminator(); }),
            "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO");
  EXPECT_TRUE(control->_non_existent()) << "gone as soon as commit has returned";
}

// The row's name becomes the end of the test's name, as in
// Table/Commit.OutcomeCallsStatusAndEvents/ResourceIsGone, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, Commit, ::testing::ValuesIn(kCommitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The texts and parameters of the failure events.
TEST_F(ServiceFixture, FailureEventsCarryParticipantAndException) {
  start_service();
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  TestResource* r;
  TestSynchronization* s;
  CosTransactions::Resource_var rref = resource("r", &r);
  CosTransactions::Synchronization_var sref = synchronization("s", &s);
  // One commit sets off all three failures in turn: s raises in before_completion (103), which
  // turns the commit into a rollback; r raises in that rollback (101); s raises again in
  // after_completion (104). The caller still gets the plain rolled-back outcome.
  s->on_before = Fault::Unknown;
  s->on_after = Fault::BadInvOrder;
  r->on_rollback = Fault::TransactionRolledBack;
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
  coord->register_synchronization(sref.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(false); }), kCommitFailed);

  // The event names the participant by its stringified reference, so the client's text for it must
  // match the daemon's exactly.
  CORBA::String_var sync_ior = client().orb()->object_to_string(sref.in());
  auto e103 = server().events().with_id(103);
  ASSERT_EQ(e103.size(), 1u);
  EXPECT_EQ(e103[0]["priority"], 16);
  EXPECT_EQ(e103[0]["params"][0], sync_ior.in());
  // Events write the minor code with eight digits and in brackets, unlike outcome(), which gives
  // "UNKNOWN 0x0 COMPLETED_MAYBE" for the same fault.
  EXPECT_EQ(e103[0]["params"][1], "UNKNOWN (0x00000000, COMPLETED_MAYBE)");
  auto e101 = server().events().with_id(101);
  ASSERT_EQ(e101.size(), 1u);
  EXPECT_EQ(e101[0]["message"],
            "rollback request resulted in an exception: TRANSACTION_ROLLEDBACK (0x00000000, "
            "COMPLETED_YES)");
  auto e104 = server().events().with_id(104);
  ASSERT_EQ(e104.size(), 1u);
  // "text" is the template with its placeholders, whereas "message", checked for 101, has the
  // parameters filled in.
  EXPECT_EQ(e104[0]["text"], "after_completion for object <%0> resulted in an exception: %1");
  EXPECT_EQ(e104[0]["params"][1], "BAD_INV_ORDER (0x00000000, COMPLETED_NO)");
}

// The unknown outcome's event names the transaction, the resource and what
// it raised.
TEST_F(ServiceFixture, UnknownOutcomeEventNamesTransactionResourceAndException) {
  start_service();
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  TestResource* r;
  CosTransactions::Resource_var rref = resource("r", &r);
  r->on_commit_one_phase = Fault::CommFailure;
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
  // Taken before the commit, since the coordinator does not answer afterwards.
  CORBA::String_var name = coord->get_transaction_name();
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), "HeuristicHazard");
  auto e = server().events().with_id(212);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["priority"], 16);
  CORBA::String_var rior = client().orb()->object_to_string(rref.in());
  EXPECT_EQ(e[0]["params"][0], name.in());
  EXPECT_EQ(e[0]["params"][1], rior.in());
  // The caller sees only HeuristicHazard; the exception the resource really raised is kept in the
  // event.
  EXPECT_EQ(e[0]["params"][2], "COMM_FAILURE (0x00000000, COMPLETED_MAYBE)");
}

// A rollback reports 202 before the resource is asked; heuristic exceptions
// of the resource's rollback are only logged.
struct RollbackHeuristic {
  const char* name;
  Fault fault;
  // 0 stands for no event beyond 202.
  int event;
};

void PrintTo(const RollbackHeuristic& c, std::ostream* os) { *os << c.name; }

class RollbackHeuristics : public ServiceFixture,
                           public ::testing::WithParamInterface<RollbackHeuristic> {};

TEST_P(RollbackHeuristics, AreLoggedAndRollbackReturns) {
  start_service();
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  TestResource* r;
  CosTransactions::Resource_var rref = resource("r", &r);
  CosTransactions::Synchronization_var sref = synchronization("s");
  r->on_rollback = GetParam().fault;
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
  coord->register_synchronization(sref.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  CORBA::String_var name = coord->get_transaction_name();
  EXPECT_EQ(outcome([&] { term->rollback(); }), "ok");
  // A rollback asks no synchronization for before_completion; s hears only the result, which stays
  // StatusRolledBack whatever r raised.
  EXPECT_EQ(log().calls(), (Calls{"r.rollback", "s.after_completion(StatusRolledBack)"}));
  EXPECT_EQ(server().events().with_id(202).at(0)["params"][0], name.in());
  // The order counts: 202 comes first, then the row's own event, so "Mixed" expects {202, 211} and
  // "None" just {202}.
  std::vector<int> expected{202};
  if (GetParam().event) expected.push_back(GetParam().event);
  EXPECT_EQ(work_events(), expected);
  if (GetParam().event == 101) {
    // Presumed abort: a resource that cannot be told still rolls back.
    EXPECT_EQ(server().events().with_id(101).at(0)["params"][0],
              "COMM_FAILURE (0x00000000, COMPLETED_MAYBE)");
  } else if (GetParam().event) {
    auto e = server().events().with_id(GetParam().event)[0];
    CORBA::String_var rior = client().orb()->object_to_string(rref.in());
    // The resource comes first and the transaction second, the reverse of event 212.
    EXPECT_EQ(e["params"][0], rior.in());
    EXPECT_EQ(e["params"][1], name.in());
  }
}

// The prefix Table is used twice in this file; the fixture's name keeps the full test names apart.
INSTANTIATE_TEST_SUITE_P(Table, RollbackHeuristics,
                         ::testing::Values(RollbackHeuristic{"None", Fault::None, 0},
                                           RollbackHeuristic{"Commit", Fault::HeuristicCommit, 209},
                                           RollbackHeuristic{"Mixed", Fault::HeuristicMixed, 211},
                                           RollbackHeuristic{"Hazard", Fault::HeuristicHazard, 210},
                                           RollbackHeuristic{"CommFailure", Fault::CommFailure, 101}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
