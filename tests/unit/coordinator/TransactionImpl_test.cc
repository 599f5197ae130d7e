// ZV_OTS_Vesk_TransactionImpl in the test's own ORB, without the plug-in:
// the completion table and the registration rules, with participants
// in the same ORB and the ORB's services faked.
#include "coordinator/TransactionImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/InProcessFixture.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using Events = std::vector<int>;

// Both texts have the form that outcome() gives a system exception: name, minor code in hex,
// completion status.
constexpr const char* kCommitFailed = "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES";
// What a call gets through a reference that the test still holds after the transaction has ended.
constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";

class Transaction : public InProcessFixture {};

// --- the completion table --------------------------------------------------

struct CompletionCase {
  const char* name;
  Fault resource_commit;    // what commit_one_phase raises
  Fault resource_rollback;  // what rollback raises
  Fault sync_before;        // what before_completion raises
  bool rollback_only;       // marked before the completion
  const char* action;       // "commit(true)", "commit(false)", "rollback"
  const char* outcome;
  Calls calls;
  Events events;  // 202 is the rollback of a call
  bool deadline_passed = false;  // the shut-down's deadline has passed: no call may be made
};

// The calls when commit_one_phase fails without telling the result. The table below copies this
// list while it is initialized, so the list must stay defined above it.
const Calls kUnknown = {"s.before_completion", "r.commit_one_phase",
                        "s.after_completion(StatusUnknown)"};

const CompletionCase kCases[] = {
    {"Commits", Fault::None, Fault::None, Fault::None, false, "commit(true)", "ok",
     {"s.before_completion", "r.commit_one_phase", "s.after_completion(StatusCommitted)"}, {}},
    {"RollbackOnlyRollsBack", Fault::None, Fault::None, Fault::None, true, "commit(true)",
     kCommitFailed, {"r.rollback", "s.after_completion(StatusRolledBack)"}, {}},
    {"SynchronizationVetoes", Fault::None, Fault::None, Fault::Unknown, false, "commit(true)",
     kCommitFailed,
     {"s.before_completion", "r.rollback", "s.after_completion(StatusRolledBack)"}, {103}},
    {"ResourceRolledBack", Fault::TransactionRolledBack, Fault::None, Fault::None, false,
     "commit(true)", kCommitFailed,
     {"s.before_completion", "r.commit_one_phase", "s.after_completion(StatusRolledBack)"},
     {100}},
    // A system exception that says nothing was done (COMPLETED_NO): the
    // commit did not happen, the transaction rolls back and the resource is
    // told.
    {"ResourceDidNothing", Fault::BadInvOrder, Fault::None, Fault::None, false, "commit(true)",
     kCommitFailed,
     {"s.before_completion", "r.commit_one_phase", "r.rollback",
      "s.after_completion(StatusRolledBack)"},
     {100}},
    {"UnknownReported", Fault::CommFailure, Fault::None, Fault::None, false, "commit(true)",
     "HeuristicHazard", kUnknown, {100, 212}},
    {"UnknownNotReported", Fault::CommFailure, Fault::None, Fault::None, false, "commit(false)",
     "COMM_FAILURE 0x0 COMPLETED_MAYBE", kUnknown, {100, 212}},
    // A resource in this process that raises what is not a CORBA exception:
    // omniORB's collocated call hands the caller UNKNOWN for it.
    {"NotACorbaException", Fault::CxxException, Fault::None, Fault::None, false, "commit(false)",
     "UNKNOWN 0x4f4d0001 COMPLETED_MAYBE", kUnknown, {100, 212}},
    {"RollsBack", Fault::None, Fault::None, Fault::None, false, "rollback", "ok",
     {"r.rollback", "s.after_completion(StatusRolledBack)"}, {202}},
    // Presumed abort: a resource that cannot be told rolls back by itself.
    {"RollbackFails", Fault::None, Fault::CommFailure, Fault::None, false, "rollback", "ok",
     {"r.rollback", "s.after_completion(StatusRolledBack)"}, {202, 101}},
    // Past the shut-down's deadline no participant is called: a commit whose
    // resource never heard of it is a rollback, and an event counts what
    // was left unsaid (three calls each).
    {"CommitPastTheDeadline", Fault::None, Fault::None, Fault::None, false, "commit(true)",
     kCommitFailed, {}, {103, 217}, true},
    {"RollbackPastTheDeadline", Fault::None, Fault::None, Fault::None, false, "rollback", "ok", {},
     {202, 217}, true},
};

// GoogleTest finds this by argument type and prints the case's name on a failure instead of the
// raw bytes of the struct.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class Completion : public InProcessFixture, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, OutcomeCallsEventsAndEnd) {
  const CompletionCase& c = GetParam();
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Terminator_var term = control->get_terminator();
  CosTransactions::Resource_var r = resource("r", c.resource_commit, c.resource_rollback);
  CosTransactions::Synchronization_var s = synchronization("s", c.sync_before);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  coord->register_synchronization(s.in());
  if (c.rollback_only) coord->rollback_only();
  services.deadline_passed = c.deadline_passed;

  const std::string action = c.action;
  EXPECT_EQ(outcome([&] {
              if (action == "rollback") {
                term->rollback();
              } else {
                term->commit(action == "commit(true)");
              }
            }),
            c.outcome);
  EXPECT_EQ(log.calls(), c.calls);
  EXPECT_EQ(services.event_ids(), c.events);
  // Ended: out of the registry and the POA.
  EXPECT_EQ(directory.removed, 1);
  EXPECT_EQ(outcome([&] { coord->get_status(); }), kGone);
}

// The generator turns the names into tests such as
// Table/Completion.OutcomeCallsEventsAndEnd/Commits.
INSTANTIATE_TEST_SUITE_P(Table, Completion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- registration ----------------------------------------------------------

TEST_F(Transaction, RegistrationRules) {
  // Each row tries a resource, then a synchronization, then a nil synchronization on the same
  // transaction.
  struct Row {
    const char* name;
    bool allow_after_rollback_only;
    // Brings the new transaction into the row's state before anything is tried.
    std::function<void(CosTransactions::Coordinator_ptr)> before;
    const char* resource;         // what a register_resource then gets
    const char* synchronization;  // what a register_synchronization then gets
  };
  auto nothing = [](CosTransactions::Coordinator_ptr) {};
  auto mark = [](CosTransactions::Coordinator_ptr c) { c->rollback_only(); };
  // A second resource is over the limit, yet a synchronization is still accepted beside the first.
  // After the mark both kinds are refused with the same minor code but not the same completion
  // status: YES for the resource, NO for the synchronization.
  const Row rows[] = {
      {"Live", false, nothing, "ok", "ok"},
      {"SecondResource", false,
       [this](CosTransactions::Coordinator_ptr c) {
         CosTransactions::Resource_var first = resource("first");
         CosTransactions::RecoveryCoordinator_var rc = c->register_resource(first.in());
       },
       "IMP_LIMIT 0x5a560a00 COMPLETED_NO", "ok"},
      {"MarkedRollbackOnly", false, mark, "TRANSACTION_ROLLEDBACK 0x5a560a02 COMPLETED_YES",
       "TRANSACTION_ROLLEDBACK 0x5a560a02 COMPLETED_NO"},
      {"MarkedRollbackOnlyAllowed", true, mark, "ok", "ok"},
  };
  for (const Row& row : rows) {
    // `services` outlives the row, so the setting is written each time and does not carry over
    // from the row before.
    services.allow_registration = row.allow_after_rollback_only;
    // A new transaction for each row, since a resource or a mark left by an earlier one would
    // change the answers.
    CosTransactions::Control_var control = make();
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    row.before(coord.in());
    CosTransactions::Resource_var r = resource("r");
    CosTransactions::Synchronization_var s = synchronization("s");
    EXPECT_EQ(outcome([&] {
                CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
              }),
              row.resource)
        << row.name;
    EXPECT_EQ(outcome([&] { coord->register_synchronization(s.in()); }), row.synchronization)
        << row.name;
    // The nil reference is expected to be refused first: even in the row MarkedRollbackOnly the
    // answer is BAD_PARAM and not TRANSACTION_ROLLEDBACK.
    EXPECT_EQ(outcome([&] { coord->register_synchronization(nullptr); }),
              "BAD_PARAM 0x0 COMPLETED_NO")
        << row.name;
    CosTransactions::Terminator_var term = control->get_terminator();
    term->rollback();
    // Once ended, nothing registers.
    EXPECT_EQ(outcome([&] { coord->register_synchronization(s.in()); }), kGone) << row.name;
  }
}

// Synchronizations stop at their limit; the transaction is not harmed.
TEST_F(Transaction, SynchronizationsStopAtTheirLimit) {
  services.max_synchronizations_value = 2;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  for (const char* name : {"s1", "s2", "s3"}) {
    CosTransactions::Synchronization_var s = synchronization(name);
    const std::string answer = outcome([&] { coord->register_synchronization(s.in()); });
    EXPECT_EQ(answer, std::string(name) == "s3" ? "IMP_LIMIT 0x5a560a01 COMPLETED_NO" : "ok") << name;
  }
  EXPECT_EQ(services.limits_reached, 1);
  CosTransactions::Terminator_var term = control->get_terminator();
  term->commit(true);
  EXPECT_EQ(log.calls(), (Calls{"s1.before_completion", "s2.before_completion",
                                "s1.after_completion(StatusCommitted)",
                                "s2.after_completion(StatusCommitted)"}));
}

// A synchronization that registers another during before_completion is
// refused: the walk does not change under its feet.
TEST_F(Transaction, NoRegistrationDuringTheCompletion) {
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  // The test keeps the servant at hand to set before_action on it; Servant_var drops this
  // reference at the end of the scope.
  PortableServer::Servant_var<TestSynchronization> s = new TestSynchronization(log, "s");
  CosTransactions::Synchronization_var late = synchronization("late");
  std::string answer;
  // Borrowed from `coord`, which lives past the commit in which the action runs.
  CosTransactions::Coordinator_ptr raw = coord.in();
  s->before_action = [&] {
    // outcome() catches the refusal inside the callback. Were it to escape, before_completion
    // would fail and veto the commit, as in the case SynchronizationVetoes.
    answer = outcome([&] { raw->register_synchronization(late.in()); });
  };
  CORBA::Object_var obj = orb.activate(s.in());
  CosTransactions::Synchronization_var sref = CosTransactions::Synchronization::_narrow(obj.in());
  coord->register_synchronization(sref.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  term->commit(true);
  EXPECT_EQ(answer, "Inactive");
  // The refused registration leaves no trace: "late" gets no call, and the transaction, which has
  // no resource, still commits.
  EXPECT_EQ(log.calls(), (Calls{"s.before_completion", "s.after_completion(StatusCommitted)"}));
}

// --- the time-out ------------------------------------------------------------

TEST_F(Transaction, TheTimeOutRollsBackAtItsTickAndNotBefore) {
  // The argument is the time-out in seconds.
  CosTransactions::Control_var control = make(2);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  // Two seconds are due after three passes of one second.
  services.manager->pass();
  services.manager->pass();
  // Checked between the second and the third pass, so a rollback that came a pass too early would
  // fail here.
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusActive);
  services.manager->pass();
  EXPECT_EQ(log.calls(), (Calls{"r.rollback"}));
  // 207 and not 202, since no call asked for this rollback.
  EXPECT_EQ(services.event_ids(), (Events{207}));
  EXPECT_EQ(directory.removed, 1);
  // Nothing keeps it (the fake's memory is off): it is gone.
  EXPECT_EQ(outcome([&] { coord->get_status(); }), kGone);
}

}  // namespace
