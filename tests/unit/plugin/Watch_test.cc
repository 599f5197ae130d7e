// The watch of the service in an ORB, through the interface for embedding
// code (plugin/Watch.h): what each way of ending a transaction counts and
// remembers, what a live transaction shows, the refused registrations, and
// the HTTP setting. The real plug-in runs in the test's ORB.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/orb/ZV_ORB.h"
#include "plugin/Watch.h"
#include "tests/support/CallLog.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpClient.h"
#include "tests/support/Participants.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
namespace W = ZV_OTS_Vesk_Watch;
using ZV_Config::Value;

// Base settings for the ORBs in these tests. The period of 20 keeps the time-out check frequent,
// so the test that waits for a one-second time-out ends soon after it is due. A test's own
// overrides are appended behind this one, and the vector comes by value so that its entries can be
// moved out.
TestOrb::Options options(std::vector<std::pair<std::string, Value>> overrides = {}) {
  TestOrb::Options o;
  o.id = "app";
  o.init.overrides = {{"plugins:ots_vesk:transaction_timeout_period", Value(std::int64_t{20})}};
  for (auto& kv : overrides) o.init.overrides.push_back(std::move(kv));
  return o;
}

// Turns a missing watch into an exception, which fails the test at once, so callers can read
// fields without checking an optional. A test that expects no watch has to call W::snapshot
// itself.
W::Snapshot snap(const TestOrb& orb) {
  std::optional<W::Snapshot> s = W::snapshot(orb.orb());
  if (!s) throw std::runtime_error("no watch for the ORB");
  return *s;
}

// Fixture with a fresh ORB and service for each test, so counters and remembered outcomes start
// from nothing and a test may compare them with absolute numbers.
class Watch : public ::testing::Test {
 public:
  // The members are initialized in the order they are declared, so orb must stay ahead of factory,
  // which is looked up in it.
  Watch() : orb(options()), factory(published_factory(orb.orb())) {}

  // Makes a participant that fails in commit_one_phase, the call a transaction's single resource
  // gets. The caller owns the returned reference and should hold it in a _var.
  CosTransactions::Resource_ptr resource(Fault on_commit = Fault::None) {
    auto* servant = new TestResource(log, "r");
    servant->on_commit_one_phase = on_commit;
    CORBA::Object_var obj = orb.activate(servant);
    // Drops the reference that new gave; from here the activation keeps the servant alive, so it
    // must come after activate.
    servant->_remove_ref();
    return narrow<CosTransactions::Resource>(obj.in());
  }
  // The action, if there is one, runs inside before_completion and ahead of the fault, so a test
  // can act on the transaction while it is completing. As with resource(), the caller owns the
  // result.
  CosTransactions::Synchronization_ptr synchronization(
      Fault on_before = Fault::None, std::function<void()> before = nullptr) {
    auto* servant = new TestSynchronization(log, "s");
    servant->on_before = on_before;
    if (before) servant->before_action = std::move(before);
    CORBA::Object_var obj = orb.activate(servant);
    servant->_remove_ref();
    return narrow<CosTransactions::Synchronization>(obj.in());
  }

  // Declared before orb so that it is destroyed after it: the servants activated in the ORB are
  // constructed with this log.
  CallLog log;
  TestOrb orb;
  CosTransactions::TransactionFactory_var factory;
};

// Each way a transaction ends: its counter, its outcome, cause and why.
TEST_F(Watch, EveryEndIsCountedOnceWithItsOutcomeAndWhy) {
  // One row for each way to end a transaction. run gets a new, live transaction and must leave it
  // ended, since the loop then expects no live ones.
  struct Case {
    const char* name;
    std::function<void(Watch&, CosTransactions::Control_ptr)> run;
    W::Outcome outcome;
    W::RollbackCause cause;
    std::string why;  // a prefix
    // A pointer to member, so that the loop can read the same counter from the snapshots before
    // and after the run.
    std::uint64_t W::Counters::*counter;
  };
  // The exception is dropped because several rows make the commit fail on purpose; what happened
  // is judged from the watch, not from what the caller is told.
  auto commit = [](CosTransactions::Control_ptr c) {
    CosTransactions::Terminator_var t = c->get_terminator();
    try {
      t->commit(false);
    } catch (const CORBA::Exception&) {
    }
  };
  auto coord = [](CosTransactions::Control_ptr c) { return c->get_coordinator(); };
  // Three rows end in rolled_back_failure and differ only in why: the text tells apart a mark, a
  // failed before_completion and a resource that rolled back. The heuristic and unknown rows have
  // no rollback cause, as neither counts as a rollback.
  const Case cases[] = {
      {"commit",
       [&](Watch& w, CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var k = coord(c);
         CosTransactions::Resource_var r = w.resource();
         CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
         CosTransactions::Synchronization_var s = w.synchronization();
         k->register_synchronization(s.in());
         commit(c);
       },
       W::Outcome::committed, W::RollbackCause::none, "", &W::Counters::committed},
      {"rollback",
       [&](Watch&, CosTransactions::Control_ptr c) {
         CosTransactions::Terminator_var t = c->get_terminator();
         t->rollback();
       },
       W::Outcome::rolled_back, W::RollbackCause::call, "rollback requested",
       &W::Counters::rolled_back_call},
      {"marked rollback-only, then commit",
       [&](Watch&, CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var k = coord(c);
         k->rollback_only();
         commit(c);
       },
       W::Outcome::rolled_back, W::RollbackCause::failure, "marked rollback-only",
       &W::Counters::rolled_back_failure},
      {"before_completion fails",
       [&](Watch& w, CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var k = coord(c);
         CosTransactions::Synchronization_var s = w.synchronization(Fault::CommFailure);
         k->register_synchronization(s.in());
         commit(c);
       },
       W::Outcome::rolled_back, W::RollbackCause::failure, "before_completion failed",
       &W::Counters::rolled_back_failure},
      {"resource rolls back",
       [&](Watch& w, CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var k = coord(c);
         CosTransactions::Resource_var r = w.resource(Fault::TransactionRolledBack);
         CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
         commit(c);
       },
       W::Outcome::rolled_back, W::RollbackCause::failure, "the resource rolled back",
       &W::Counters::rolled_back_failure},
      {"heuristic hazard",
       [&](Watch& w, CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var k = coord(c);
         CosTransactions::Resource_var r = w.resource(Fault::HeuristicHazard);
         CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
         commit(c);
       },
       W::Outcome::heuristic, W::RollbackCause::none, "HeuristicHazard", &W::Counters::heuristic},
      {"outcome unknown",
       [&](Watch& w, CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var k = coord(c);
         CosTransactions::Resource_var r = w.resource(Fault::CommFailure);
         CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
         commit(c);
       },
       W::Outcome::unknown, W::RollbackCause::none, "COMM_FAILURE", &W::Counters::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one ORB, so counters are compared as differences: the third failure row, for
    // instance, takes rolled_back_failure from 2 to 3.
    const W::Snapshot before = snap(orb);
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Coordinator_var k = control->get_coordinator();
    // Read while the transaction is still live, to recognize it afterwards among the remembered
    // outcomes.
    CORBA::String_var name = k->get_transaction_name();
    c.run(*this, control.in());
    const W::Snapshot after = snap(orb);
    EXPECT_EQ(after.counters.created, before.counters.created + 1);
    EXPECT_EQ(after.counters.*c.counter, before.counters.*c.counter + 1);
    // The total moves by exactly one along with the row's own counter, so an end that is counted
    // twice shows up here.
    EXPECT_EQ(after.counters.ended(), before.counters.ended() + 1);
    EXPECT_EQ(after.counters.live, 0u);
    ASSERT_FALSE(after.recent.empty());
    const W::RecentOutcome& r = after.recent.front();
    EXPECT_EQ(r.otid, name.in());
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.cause, c.cause);
    // rfind from position 0 can match only at the start, which makes this a prefix test: details
    // may follow the expected words. The empty text of the commit row matches whatever is there.
    EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << r.why;
    // Both histograms take one sample for each end, including a plain rollback that never went
    // through commit.
    EXPECT_EQ(after.completion_seconds.count, before.completion_seconds.count + 1);
    EXPECT_EQ(after.lifetime_seconds.count, before.lifetime_seconds.count + 1);
  }
}

TEST_F(Watch, ATimeOutIsARollbackByTimeout) {
  CosTransactions::Control_var control = factory->create(1);
  // Nothing here ends the transaction, so only the service's own time-out can move this counter.
  // The entry in recent is expected to be there as soon as the counter shows.
  ASSERT_TRUE(eventually([&] { return snap(orb).counters.rolled_back_timeout == 1; }));
  const W::Snapshot s = snap(orb);
  EXPECT_EQ(s.counters.live, 0u);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].cause, W::RollbackCause::timeout);
  // The time-out was one second, so a shorter duration would mean that it fired early.
  EXPECT_GE(s.recent[0].duration_seconds, 1.0);
}

TEST_F(Watch, ALiveTransactionShowsItsParticipantsAndTimeOut) {
  CosTransactions::Control_var old = factory->create(0);
  CosTransactions::Control_var control = factory->create(30);
  CosTransactions::Coordinator_var k = control->get_coordinator();
  CORBA::String_var name = k->get_transaction_name();
  CosTransactions::Resource_var r = resource();
  CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
  CosTransactions::Synchronization_var s1 = synchronization(), s2 = synchronization();
  k->register_synchronization(s1.in());
  k->register_synchronization(s2.in());
  // Marked last, because a transaction that is already marked refuses a resource.
  k->rollback_only();

  const W::Snapshot s = snap(orb);
  EXPECT_EQ(s.counters.live, 2u);
  ASSERT_EQ(s.live.size(), 2u);
  EXPECT_FALSE(s.live[0].timeout_left_seconds);  // the oldest first: no time-out
  // Created second, so it follows the one without a time-out.
  const W::LiveTransaction& t = s.live[1];
  EXPECT_EQ(t.otid, name.in());
  EXPECT_TRUE(t.has_resource);
  EXPECT_EQ(t.synchronizations, 2u);
  EXPECT_FALSE(t.imported);
  EXPECT_EQ(t.status, "MarkedRollback");
  // Must be an ASSERT: the next lines dereference the optional. Some of the 30 seconds may have
  // passed, hence a range and not an exact value.
  ASSERT_TRUE(t.timeout_left_seconds);
  EXPECT_GT(*t.timeout_left_seconds, 0);
  EXPECT_LE(*t.timeout_left_seconds, 30);
  // Being marked is not yet completing: neither commit nor rollback has been called.
  EXPECT_FALSE(t.completing_seconds);
  EXPECT_FALSE(t.past_timeout());

  // The limit shortens the list but not the count: with two live transactions and a limit of 1,
  // one is listed, live_truncated is set and counters.live stays 2.
  const W::Snapshot one = *W::snapshot(orb.orb(), 1);
  EXPECT_EQ(one.live.size(), 1u);
  EXPECT_TRUE(one.live_truncated);
  EXPECT_EQ(one.counters.live, 2u);
  for (CosTransactions::Control_ptr c : {old.in(), control.in()}) {
    CosTransactions::Terminator_var term = c->get_terminator();
    term->rollback();
  }
  EXPECT_EQ(snap(orb).counters.live, 0u);
}

// Provokes each of four refusals exactly once, over two transactions, and then reads all the
// counts from a single snapshot.
TEST_F(Watch, RefusedRegistrationsAreCountedByReason) {
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var k = control->get_coordinator();
  CosTransactions::Resource_var r1 = resource(), r2 = resource();
  CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r1.in());
  // r2 is refused here and so stays unenlisted, which lets the marked transaction below use it
  // again.
  EXPECT_THROW(k->register_resource(r2.in()), CORBA::IMP_LIMIT);
  EXPECT_THROW(k->register_synchronization(CosTransactions::Synchronization::_nil()),
               CORBA::BAD_PARAM);
  // A synchronization that registers another during before_completion.
  CosTransactions::Synchronization_var late = synchronization();
  // Inactive is caught inside the action so that before_completion itself succeeds; if it escaped,
  // the commit below would roll back and raise. The lambda holds k and late by reference, so both
  // must live until that commit.
  CosTransactions::Synchronization_var s = synchronization(Fault::None, [&] {
    try {
      k->register_synchronization(late.in());
    } catch (const CosTransactions::Inactive&) {
    }
  });
  k->register_synchronization(s.in());
  CosTransactions::Terminator_var t = control->get_terminator();
  t->commit(false);

  CosTransactions::Control_var marked = factory->create(0);
  CosTransactions::Coordinator_var mk = marked->get_coordinator();
  mk->rollback_only();
  EXPECT_THROW(mk->register_resource(r2.in()), CORBA::TRANSACTION_ROLLEDBACK);
  CosTransactions::Terminator_var mt = marked->get_terminator();
  mt->rollback();

  const W::Counters c = snap(orb).counters;
  EXPECT_EQ(c.refused[static_cast<int>(W::Refusal::second_resource)], 1u);
  EXPECT_EQ(c.refused[static_cast<int>(W::Refusal::nil)], 1u);
  EXPECT_EQ(c.refused[static_cast<int>(W::Refusal::inactive)], 1u);
  EXPECT_EQ(c.refused[static_cast<int>(W::Refusal::marked_rollback)], 1u);
}

// Five commits with room for three: names[4], names[3] and names[2] remain in that order, and the
// two oldest are dropped. The committed counter still says 5, as it does not depend on what is
// remembered.
TEST(WatchRecent, KeepsOnlyTheConfiguredNumberNewestFirst) {
  TestOrb orb(options({{"plugins:ots_vesk:recent_outcomes_size", Value(std::int64_t{3})}}));
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    CosTransactions::Control_var c = factory->create(0);
    CosTransactions::Coordinator_var k = c->get_coordinator();
    CORBA::String_var name = k->get_transaction_name();
    names.emplace_back(name.in());
    CosTransactions::Terminator_var t = c->get_terminator();
    t->commit(false);
  }
  const W::Snapshot s = snap(orb);
  ASSERT_EQ(s.recent.size(), 3u);
  EXPECT_EQ(s.recent[0].otid, names[4]);
  EXPECT_EQ(s.recent[2].otid, names[2]);
  EXPECT_GT(s.recent[0].sequence, s.recent[1].sequence);
  EXPECT_EQ(s.counters.committed, 5u);
}

// The HTTP setting: served on loopback; refused beyond it (unless allowed)
// and for a malformed address, with the service running all the same.
TEST(WatchHttpSetting, ServesOnLoopbackOnly) {
  // Port 0 lets the system pick a free port, so the address to connect to has to be read back from
  // the watch. Of the refused rows, one has a port above the limit of 65535 and one has no port.
  struct Case {
    const char* endpoint;
    bool allow_insecure;
    bool serves;
    const char* error;  // part of the reason when it does not
  } cases[] = {
      {"127.0.0.1:0", false, true, ""},
      {"localhost:0", false, true, ""},
      {"192.0.2.1:0", false, false, "beyond loopback"},
      {"example.com:80", false, false, "numeric"},
      {"127.0.0.1:99999", false, false, "PORT"},
      {"127.0.0.1", false, false, "HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TestOrb orb(options({{"plugins:ots_vesk:http_endpoint", Value(std::string(c.endpoint))},
                         {"plugins:ots_vesk:http_allow_insecure", Value(c.allow_insecure)}}));
    std::string error;
    const std::string address = W::http_address(orb.orb(), &error);
    EXPECT_EQ(!address.empty(), c.serves) << error;
    // For a row that serves, the expected text is empty and is found in any string, so this checks
    // only the refused rows.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.serves) {
      // Has to come before the transaction below, since the created total is expected to be 0.
      const HttpAnswer a = http_request(HttpTarget::parse(address), "/metrics");
      EXPECT_EQ(a.status, 200);
      EXPECT_NE(a.body.find("ots_vesk_transactions_created_total 0"), std::string::npos);
    }
    // Done for the refused rows too: a bad endpoint must cost only the HTTP side, not the factory
    // or its commits.
    CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Terminator_var t = control->get_terminator();
    t->commit(false);
  }
  // Without the setting nothing listens.
  TestOrb plain(options());
  EXPECT_EQ(W::http_address(plain.orb()), "");
}

TEST(WatchShutdown, AnOrbShutDownHasNoWatchAnyMore) {
  TestOrb orb(options());
  // A reference of its own keeps the ORB object valid after destroy, so the watch can still be
  // asked about it.
  ZV_CORBA::ZV_ORB_var kept = ZV_CORBA::ZV_ORB::_duplicate(orb.orb());
  EXPECT_TRUE(W::snapshot(kept.in()));
  orb.destroy();
  // An ORB that has been shut down gives an empty optional, not an exception or a last snapshot.
  EXPECT_FALSE(W::snapshot(kept.in()));
}

}  // namespace
