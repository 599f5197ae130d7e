// Registration of participants with transactions of the real service, in
// every phase of a transaction, from a client in another process.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::seconds;

// COMPLETED_NO says that the refused call changed nothing: the resource registered first keeps its
// place.
constexpr const char* kSecondResource = "IMP_LIMIT 0x5a560a00 COMPLETED_NO";
constexpr const char* kCommitFailed = "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES";

class Registration : public ServiceFixture {
 protected:
  void SetUp() override { start_service(); }

  // Left out of SetUp so that each test decides when its transaction starts. The _var members take
  // over the references that the calls return and release them with the fixture.
  void begin() {
    control = factory()->create(0);
    coord = control->get_coordinator();
    term = control->get_terminator();
  }

  CosTransactions::Control_var control;
  CosTransactions::Coordinator_var coord;
  CosTransactions::Terminator_var term;
};

TEST_F(Registration, OneResourceOnly) {
  begin();
  CosTransactions::Resource_var r1 = resource("r1");
  CosTransactions::Resource_var r2 = resource("r2");
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r1.in());
  EXPECT_EQ(outcome([&] { coord->register_resource(r2.in()); }), kSecondResource);
  // The same resource is refused as well, so the limit is on registrations and not on different
  // objects. The log at the end shows one call for r1 and none for r2.
  EXPECT_EQ(outcome([&] { coord->register_resource(r1.in()); }), kSecondResource);
  // The recovery coordinator is the transaction itself and knows no prepared
  // resource.
  EXPECT_TRUE(rc->_is_equivalent(control.in()));
  // Has to come before the commit, after which the recovery coordinator is gone along with the
  // transaction.
  EXPECT_EQ(outcome([&] { rc->replay_completion(r1.in()); }), "NotPrepared");
  term->commit(true);
  EXPECT_EQ(log().calls(), (Calls{"r1.commit_one_phase"}));
}

TEST_F(Registration, NilResourceLeavesTheSlotFree) {
  begin();
  CosTransactions::Resource_var r = resource("r");
  // A nil resource is accepted but not kept. Had it taken the only place, the next registration
  // would raise IMP_LIMIT and end the test, as nothing here catches it.
  CosTransactions::RecoveryCoordinator_var rc1 =
      coord->register_resource(CosTransactions::Resource::_nil());
  CosTransactions::RecoveryCoordinator_var rc2 = coord->register_resource(r.in());
  term->commit(true);
  EXPECT_EQ(log().calls(), (Calls{"r.commit_one_phase"}));
}

TEST_F(Registration, NilSynchronizationIsRefused) {
  begin();
  EXPECT_EQ(outcome([&] { coord->register_synchronization(
                              CosTransactions::Synchronization::_nil()); }),
            "BAD_PARAM 0x0 COMPLETED_NO");
  // The refusal leaves the transaction usable: this commit would raise, and so fail the test, if
  // it had been marked for rollback.
  term->commit(true);
}

TEST_F(Registration, SynchronizationRegisteredTwiceIsCalledTwice) {
  begin();
  CosTransactions::Synchronization_var s = synchronization("s");
  // There is no check for duplicates. Each registration earns its own pair of calls, and both
  // before_completion calls come ahead of the first after_completion.
  coord->register_synchronization(s.in());
  coord->register_synchronization(s.in());
  term->commit(true);
  EXPECT_EQ(log().calls(), (Calls{"s.before_completion", "s.before_completion",
                                  "s.after_completion(StatusCommitted)",
                                  "s.after_completion(StatusCommitted)"}));
}

TEST_F(Registration, RollbackOnlyRefusesNewParticipants) {
  begin();
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::Synchronization_var s = synchronization("s");
  coord->rollback_only();
  coord->rollback_only();  // again: no change
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusMarkedRollback);
  // Both refusals carry the same minor code but differ in completion status: COMPLETED_YES for a
  // resource, COMPLETED_NO for a synchronization. Clients can see the difference, so the exact
  // texts are kept here.
  EXPECT_EQ(outcome([&] { coord->register_resource(r.in()); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a02 COMPLETED_YES");
  EXPECT_EQ(outcome([&] { coord->register_synchronization(s.in()); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a02 COMPLETED_NO");
  EXPECT_EQ(outcome([&] { term->commit(true); }), kCommitFailed);
  // The refused participants were not kept, so even the rollback has nobody to call.
  EXPECT_TRUE(log().calls().empty());
}

TEST_F(Registration, InsideBeforeCompletion) {
  begin();
  TestSynchronization* s1;
  CosTransactions::Synchronization_var s1ref = synchronization("s1", &s1);
  CosTransactions::Synchronization_var s2ref = synchronization("s2");
  CosTransactions::Synchronization_var late = synchronization("late");
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::Coordinator_ptr c = coord.in();
  // Runs while the commit below is waiting for s1. The references captured here stay valid because
  // the test does not leave its scope before commit returns. The results go into the participants'
  // log, which places them between the calls of s1 and s2.
  s1->before_action = [&, c] {
    log().add("register_resource " + outcome([&] {
                CosTransactions::RecoveryCoordinator_var rc = c->register_resource(r.in());
              }));
    log().add("register_synchronization " +
              outcome([&] { c->register_synchronization(late.in()); }));
  };
  coord->register_synchronization(s1ref.in());
  coord->register_synchronization(s2ref.in());
  term->commit(true);
  // A resource can still join during before_completion and is then asked to commit like any other.
  // A synchronization cannot: late gets Inactive and appears nowhere in the log.
  EXPECT_EQ(log().calls(),
            (Calls{"s1.before_completion", "register_resource ok",
                   "register_synchronization Inactive", "s2.before_completion",
                   "r.commit_one_phase", "s1.after_completion(StatusCommitted)",
                   "s2.after_completion(StatusCommitted)"}));
}

TEST_F(Registration, RollbackOnlyInsideBeforeCompletionStopsTheWalk) {
  begin();
  TestSynchronization* s1;
  CosTransactions::Synchronization_var s1ref = synchronization("s1", &s1);
  CosTransactions::Synchronization_var s2ref = synchronization("s2");
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::Coordinator_ptr c = coord.in();
  // The log entry "rollback_only ok" shows that the mark was accepted during the walk. s2 then
  // gets no before_completion, but still its after_completion.
  s1->before_action = [&, c] { log().add("rollback_only " + outcome([&] { c->rollback_only(); })); };
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  coord->register_synchronization(s1ref.in());
  coord->register_synchronization(s2ref.in());
  EXPECT_EQ(outcome([&] { term->commit(true); }), kCommitFailed);
  EXPECT_EQ(log().calls(), (Calls{"s1.before_completion", "rollback_only ok", "r.rollback",
                                  "s1.after_completion(StatusRolledBack)",
                                  "s2.after_completion(StatusRolledBack)"}));
}

// While the resource is being asked, the registrations that the phase
// allows and the status are observed from another thread.
struct PhaseCase {
  const char* name;
  bool commit;  // the phase is a commit's resource call (else a rollback's)
  // The expected outcomes of the three calls made while the phase lasts, in the form outcome()
  // gives them.
  const char* resource, *synchronization, *rollback_only;
  CosTransactions::Status status;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class Phase : public Registration, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(Phase, RegistrationsAndStatusWhileTheResourceIsAsked) {
  const PhaseCase& c = GetParam();
  begin();
  TestResource* r;
  CosTransactions::Resource_var rref = resource("r", &r);
  Gate release;
  // Holds the resource's answer back until the gate opens, so the phase lasts as long as the
  // checks need. The call is already in the log by then, which is what lets the wait below succeed
  // with the gate still shut.
  r->hook = [&](const std::string&) { release.wait(); };
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
  // launch::async is needed: a deferred task would not start before done.get(), and the wait below
  // would run out.
  std::future<std::string> done = std::async(std::launch::async, [&] {
    return outcome([&] { c.commit ? term->commit(true) : term->rollback(); });
  });
  // Only once the resource has been asked is the transaction sure to be in the phase under test.
  // Checks made earlier could find it still open for registration.
  ASSERT_TRUE(log().wait_for(c.commit ? "r.commit_one_phase" : "r.rollback", seconds(20)));
  CosTransactions::Resource_var other = resource("other");
  CosTransactions::Synchronization_var s = synchronization("s");
  EXPECT_EQ(outcome([&] { coord->register_resource(other.in()); }), c.resource);
  EXPECT_EQ(outcome([&] { coord->register_synchronization(s.in()); }), c.synchronization);
  EXPECT_EQ(outcome([&] { coord->rollback_only(); }), c.rollback_only);
  EXPECT_EQ(coord->get_status(), c.status);
  // Has to come before done.get(), which otherwise waits for a completion that is itself waiting
  // for the gate.
  release.open();
  // The completion still succeeds, so the refused calls have not disturbed it.
  EXPECT_EQ(done.get(), "ok");
}

// Both phases refuse all three calls alike, and only the status tells them apart: during
// commit_one_phase it still reads StatusActive, during a rollback StatusRollingBack.
INSTANTIATE_TEST_SUITE_P(
    Table, Phase,
    ::testing::Values(PhaseCase{"Commit", true, "Inactive", "Inactive", "Inactive",
                                CosTransactions::StatusActive},
                      PhaseCase{"Rollback", false, "Inactive", "Inactive", "Inactive",
                                CosTransactions::StatusRollingBack}),
    [](const auto& info) { return std::string(info.param.name); });

// Derived from ServiceFixture directly, because Registration's SetUp starts the service without
// the setting that this test needs.
class RegistrationAfterRollbackOnly : public ServiceFixture {};

TEST_F(RegistrationAfterRollbackOnly, AllowedBySetting) {
  start_service({"--set", "plugins:ots_vesk:allow_registration_after_rollback_only=true"});
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Terminator_var term = control->get_terminator();
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::Synchronization_var s = synchronization("s");
  coord->rollback_only();
  EXPECT_EQ(outcome([&] {
              CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
            }),
            "ok");
  EXPECT_EQ(outcome([&] { coord->register_synchronization(s.in()); }), "ok");
  EXPECT_EQ(outcome([&] { term->commit(true); }), kCommitFailed);
  // The setting lets participants in but does not lift the mark. The resource is only rolled back,
  // and the synchronization hears of the end without having had a before_completion.
  EXPECT_EQ(log().calls(), (Calls{"r.rollback", "s.after_completion(StatusRolledBack)"}));
}

}  // namespace
