// Importing transactions by interposition between separate processes: a
// peer process joins a transaction of the real daemon, or of a superior
// that the test plays itself, and is completed through its interposed
// resource or rolls back on its own when the superior is gone.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/ForeignSuperiorFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/ReportedSettings.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a call on the interposed resource gives once that resource has finished. It is compared as
// a whole string, so the minor code and the completion status must match too.
constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";

// Our own service as the superior: the daemon creates the transaction, the
// peer imports it.
class OurSuperior : public ServiceFixture {
 protected:
  void SetUp() override {
    start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
    // The peer gets a superior_ping_timeout of 1 so that it notices a dead superior within
    // seconds, even for a transaction without a time-out of its own.
    peer = std::make_unique<PeerProcess>(client().orb(),
                                         std::vector<std::string>{
                                             "plugins:ots_vesk:transaction_timeout_period=50",
                                             "plugins:ots_vesk:superior_ping_timeout=1"});
  }
  void TearDown() override { peer.reset(); }

  // Must run before a test uses control, coord, term or ctx. The context is fetched here once and
  // kept locally, so its otid can still be used to question the peer after the transaction has
  // ended or the daemon was killed.
  void begin(CORBA::ULong time_out = 0) {
    control = factory()->create(time_out);
    coord = control->get_coordinator();
    term = control->get_terminator();
    ctx = coord->get_txcontext();
  }
  // Polls the calls recorded in the peer, fetching the list anew on each try, and gives false if
  // the call does not turn up in time. It is for rollbacks that no call of the test waits for,
  // such as those after a time-out or a lost superior.
  bool peer_has(const std::string& call) {
    return eventually([&] {
      auto calls = peer->calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  std::unique_ptr<PeerProcess> peer;
  CosTransactions::Control_var control;
  CosTransactions::Coordinator_var coord;
  CosTransactions::Terminator_var term;
  CosTransactions::PropagationContext_var ctx;
};

TEST_F(OurSuperior, CommitReachesTheSubordinate) {
  begin();
  // The subordinate gets a resource recorded as b.r, which raises nothing, and one synchronization
  // recorded as b.s1.
  CosTransactions::Control_var sub =
      peer->peer()->import_with_participants(ctx.in(), "b", "None", 1);
  // The import holds the superior's one resource.
  CosTransactions::Resource_var mine = resource("mine");
  EXPECT_EQ(outcome([&] { coord->register_resource(mine.in()); }),
            "IMP_LIMIT 0x5a560a00 COMPLETED_NO");
  term->commit(true);
  // The whole list is compared, so a missing, extra or reordered call fails. No polling is needed:
  // the calls in the peer are expected to be over when the superior's commit returns.
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion", "b.r.commit_one_phase",
                                  "b.s1.after_completion(StatusCommitted)"}));
  // The flag selects which of the two things a peer can hold for an otid is asked about, the
  // subordinate or its interposed resource. Both are polled because they may go away a little
  // after the commit has returned.
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx->current.otid, false); }));
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx->current.otid, true); }));
  // Parentheses make this kReportedSettings copies of 204; braces would make a list of two
  // numbers. Were there two settings, the expected ids would be 204, 204, 206, 205, and any
  // further event in the peer would fail the comparison.
  std::vector<int> started(kReportedSettings, 204);
  started.insert(started.end(), {206, 205});
  EXPECT_EQ(peer->events().ids(), started);
}

TEST_F(OurSuperior, RollbackReachesTheSubordinate) {
  begin();
  CosTransactions::Control_var sub =
      peer->peer()->import_with_participants(ctx.in(), "b", "None", 1);
  term->rollback();
  // Unlike a commit, a rollback does not run before_completion.
  EXPECT_EQ(peer->calls(), (Calls{"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}));
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx->current.otid, true); }));
}

TEST_F(OurSuperior, SuperiorTimeoutRollsTheSubordinateBack) {
  begin(1);
  CosTransactions::Control_var sub =
      peer->peer()->import_with_participants(ctx.in(), "b", "None", 1);
  // Waits for the last call expected, so that the exact comparison after it does not see a
  // half-filled list.
  ASSERT_TRUE(peer_has("b.s1.after_completion(StatusRolledBack)"));
  EXPECT_EQ(peer->calls(), (Calls{"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}));
  // The event is looked for in the daemon and not in the peer, since it is the superior's
  // transaction that times out; the subordinate is merely told to roll back.
  EXPECT_TRUE(server().events().wait_for(207, seconds(5)));
}

TEST_F(OurSuperior, SecondImportReturnsTheSameTransaction) {
  begin();
  CosTransactions::Control_var first = peer->peer()->recreate(ctx.in());
  CosTransactions::Control_var second = peer->peer()->recreate(ctx.in());
  EXPECT_TRUE(first->_is_equivalent(second.in()));
  auto ids = peer->events().ids();
  // One import reports one 205, so a count of 1 after two recreates shows that the second found
  // the existing subordinate and made no other.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 205), 1);
  // The subordinate carries the superior's otid and never times out.
  CosTransactions::Coordinator_var sub_coord = first->get_coordinator();
  CosTransactions::PropagationContext_var sub_ctx = sub_coord->get_txcontext();
  EXPECT_EQ(sub_ctx->timeout, 0u);
  EXPECT_EQ(sub_ctx->current.otid.formatID, ctx->current.otid.formatID);
  EXPECT_EQ(sub_ctx->current.otid.bqual_length, ctx->current.otid.bqual_length);
  // The subordinate's coordinator, which lives in the peer, must recognise the daemon's
  // coordinator as belonging to the same transaction.
  EXPECT_TRUE(sub_coord->is_same_transaction(coord.in()));
  term->commit(true);
}

TEST_F(OurSuperior, ImportOfItsOwnContextIsTheTransactionItself) {
  begin();
  CosTransactions::Control_var same = factory()->recreate(ctx.in());
  EXPECT_TRUE(same->_is_equivalent(control.in()));
  term->commit(true);
  auto ids = server().events().ids();
  // No 205 in the daemon: recreate found its own transaction and interposed nothing.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 205), 0);
}

TEST_F(OurSuperior, RefusedRegistrationLeavesNothingBehind) {
  begin();
  CosTransactions::Resource_var mine = resource("mine");
  // Takes the only place for a resource, so that the peer's own registration during recreate is
  // refused.
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(mine.in());
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = peer->peer()->recreate(ctx.in()); }),
            "IMP_LIMIT 0x5a560a00 COMPLETED_NO");
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx->current.otid, true); }));
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx->current.otid, false); }));
  term->commit(true);
  // The refused import left nothing registered with the superior either: the commit reaches the
  // test's resource alone, in one phase.
  EXPECT_EQ(log().calls(), (Calls{"mine.commit_one_phase"}));
}

TEST_F(OurSuperior, KilledSuperiorRollsTheSubordinateBack) {
  begin();  // no time-out: the peer pings every superior_ping_timeout (1 s)
  CosTransactions::Control_var sub =
      peer->peer()->import_with_participants(ctx.in(), "b", "None", 1);
  server().process().kill();
  ASSERT_TRUE(peer_has("b.s1.after_completion(StatusRolledBack)"));
  EXPECT_EQ(peer->calls(), (Calls{"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}));
  // The event comes from the peer, which decided on the rollback itself; the killed daemon could
  // not send one.
  ASSERT_TRUE(peer->events().wait_for(208, seconds(5)));
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx->current.otid, true); }));
}

// A set ping period holds whatever time-out the superior's transaction has:
// an hour-long transaction whose superior dies is rolled back in seconds.
TEST_F(OurSuperior, APingPeriodSetHoldsOverTheSuperiorsTimeout) {
  // Replaces the peer from SetUp. With 3600 for both the ping time-out and the transaction, only
  // the ping period of 1 can explain a rollback within the 10 seconds waited below.
  peer = std::make_unique<PeerProcess>(client().orb(),
                                       std::vector<std::string>{
                                           "plugins:ots_vesk:transaction_timeout_period=50",
                                           "plugins:ots_vesk:superior_ping_timeout=3600",
                                           "plugins:ots_vesk:superior_ping_period=1"});
  begin(3600);
  CosTransactions::Control_var sub =
      peer->peer()->import_with_participants(ctx.in(), "b", "None", 1);
  server().process().kill();
  ASSERT_TRUE(peer->events().wait_for(208, seconds(10)));
  EXPECT_TRUE(peer_has("b.s1.after_completion(StatusRolledBack)"));
}

// A superior that is not ours, played by the test.
class ForeignSuperiorTest : public ForeignSuperiorFixture {
 protected:
  ForeignSuperiorTest() : ForeignSuperiorFixture("foreign-transaction-1") {}

  // Imports the superior's transaction with a local resource b.r whose
  // commit raises `fault` and one synchronization; returns the interposed
  // resource the superior got.
  CosTransactions::Resource_ptr import(const char* fault = "None") {
    // The count checked next is the superior's total, so a test can call this once only. The
    // caller owns the returned reference and puts it in a _var.
    sub = peer->peer()->import_with_participants(superior->context(), "b", fault, 1);
    EXPECT_EQ(superior->coordinator().registrations, 1);
    return superior->coordinator().resource();
  }
};

TEST_F(ForeignSuperiorTest, PrepareThenCommit) {
  CosTransactions::Resource_var r = import();
  EXPECT_EQ(r->prepare(), CosTransactions::VoteCommit);
  // The vote ran the subordinate's before_completion phase, and nothing else.
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion"}));
  // Counted after the vote, so that pings from before the prepare cannot satisfy the wait.
  const int pings = superior->recovery().replays;
  // A prepared subordinate keeps asking a superior that has not decided.
  EXPECT_TRUE(eventually([&] { return superior->recovery().replays > pings; }));
  r->commit();
  // The superior used two phases, yet b.r sees a single commit_one_phase, and only once the
  // superior's commit has arrived.
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion", "b.r.commit_one_phase",
                                  "b.s1.after_completion(StatusCommitted)"}));
  EXPECT_EQ(outcome([&] { r->commit_one_phase(); }), kGone);
}

TEST_F(ForeignSuperiorTest, PrepareTwiceThenRollback) {
  CosTransactions::Resource_var r = import();
  EXPECT_EQ(r->prepare(), CosTransactions::VoteCommit);
  // The second vote neither undoes the prepared state nor runs the synchronization again:
  // before_completion appears once in the list below.
  EXPECT_EQ(r->prepare(), CosTransactions::VoteRollback);
  // A prepared resource still takes the superior's rollback.
  r->rollback();
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion", "b.r.rollback",
                                  "b.s1.after_completion(StatusRolledBack)"}));
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
  EXPECT_TRUE(eventually([&] { return !sub_active(); }));
}

TEST_F(ForeignSuperiorTest, CommitWhenTheSubordinateRolledBackInstead) {
  CosTransactions::Resource_var r = import("TransactionRolledBack");
  EXPECT_EQ(outcome([&] { r->commit_one_phase(); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES");
  // Waits for the resource to go before calling it again, as the call is expected to find no
  // object.
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
  EXPECT_EQ(outcome([&] { r->commit_one_phase(); }), kGone);
}

TEST_F(ForeignSuperiorTest, HeuristicHazardUntilForget) {
  CosTransactions::Resource_var r = import("HeuristicHazard");
  EXPECT_EQ(outcome([&] { r->commit_one_phase(); }), "HeuristicHazard");
  // The outcome is remembered: the second call gives the same exception without reaching b.r
  // again, which the subordinate has already told to forget. The interposed resource itself stays
  // until the superior's own forget.
  EXPECT_EQ(outcome([&] { r->commit(); }), "HeuristicHazard");
  EXPECT_EQ(peer->calls(), (Calls{"b.s1.before_completion", "b.r.commit_one_phase", "b.r.forget",
                                  "b.s1.after_completion(StatusCommitted)"}));
  EXPECT_TRUE(resource_active());
  r->forget();
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
}

TEST_F(ForeignSuperiorTest, NotPreparedKeepsThePingGoing) {
  CosTransactions::Resource_var r = import();
  ASSERT_TRUE(eventually([&] { return superior->recovery().replays >= 3; }));
  EXPECT_TRUE(sub_active());
  r->commit_one_phase();
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
}

// How the superior answers pings once it counts as gone: by raising the fault or, with
// Fault::None, by returning the status. StatusActive in the rows with a fault therefore decides
// nothing.
struct GoneCase {
  const char* name;
  Fault fault;
  CosTransactions::Status status;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class SuperiorGone : public ForeignSuperiorTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(SuperiorGone, RollsTheSubordinateBackAtTheNextPing) {
  CosTransactions::Resource_var r = import();
  // Set only after the import, so the registration still meets a working superior and the change
  // shows at a later ping.
  superior->recovery().status = GetParam().status;
  superior->recovery().fault = GetParam().fault;
  ASSERT_TRUE(eventually([&] { return peer->calls().size() >= 2; }));
  EXPECT_EQ(peer->calls(), (Calls{"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"}));
  ASSERT_TRUE(peer->events().wait_for(208, seconds(5)));
  auto e = peer->events().with_id(208).at(0);
  EXPECT_EQ(e["priority"], 16);
  EXPECT_EQ(e["params"][0], "foreign-transaction-1@0x00000001");
  EXPECT_TRUE(eventually([&] { return !resource_active(); }));
  EXPECT_TRUE(eventually([&] { return !sub_active(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuperiorGone,
    ::testing::Values(GoneCase{"ObjectNotExist", Fault::ObjectNotExist, CosTransactions::StatusActive},
                      GoneCase{"CommFailure", Fault::CommFailure, CosTransactions::StatusActive},
                      GoneCase{"NoTransaction", Fault::None, CosTransactions::StatusNoTransaction}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForeignSuperiorTest, BadContexts) {
  CosTransactions::PropagationContext nil_coord = superior->context();
  nil_coord.current.coord = CosTransactions::Coordinator::_nil();
  CosTransactions::PropagationContext nested = superior->context();
  nested.parents.length(1);
  nested.parents[0] = superior->context().current;
  // Both nested and without a coordinator: the expected BAD_PARAM shows that the nil coordinator
  // is reported ahead of the nesting.
  CosTransactions::PropagationContext both = nested;
  both.current.coord = CosTransactions::Coordinator::_nil();
  CosTransactions::TransactionFactory_ptr f = peer->factory();
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = f->recreate(nil_coord); }),
            "BAD_PARAM 0x5a560a00 COMPLETED_NO");
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = f->recreate(both); }),
            "BAD_PARAM 0x5a560a00 COMPLETED_NO");
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = f->recreate(nested); }),
            "NO_IMPLEMENT 0x5a560a00 COMPLETED_NO");
  // All three contexts were refused before the superior was asked to register anything.
  EXPECT_EQ(superior->coordinator().registrations, 0);
}

TEST_F(ForeignSuperiorTest, ConcurrentImportsRegisterOneResource) {
  std::vector<std::future<CosTransactions::Control_ptr>> imports;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each import a thread of its own; a deferred call would run only at
    // get(), one after the other, and nothing would compete.
    imports.push_back(std::async(std::launch::async, [&] {
      return peer->peer()->recreate(superior->context());
    }));
  }
  std::vector<CosTransactions::Control_var> controls;
  // get() waits for the import and rethrows its exception, and the _var takes over the reference.
  // After this loop all eight imports are done, so the registration count is final.
  for (auto& f : imports) controls.emplace_back(f.get());
  EXPECT_EQ(superior->coordinator().registrations, 1);
  for (auto& c : controls) EXPECT_TRUE(c->_is_equivalent(controls[0].in()));
  CosTransactions::Resource_var r = superior->coordinator().resource();
  r->commit_one_phase();
}

}  // namespace
