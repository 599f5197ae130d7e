// LocalTransactionResource with a local transaction made of callables:
// what each answer of the database becomes, and what repeated or
// out-of-order calls of its coordinator get.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "resources/DatabaseError.h"
#include "resources/LocalTransactionResource.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using ZV_Resources::DatabaseError;
using ZV_Resources::LocalTransaction;
using ZV_Resources::LocalTransactionResource;
using ZV_Resources::Outcome;

enum class Commit { ok, refused, failed, unknown, other };

struct Case {
  const char* name;
  Commit commit;
  // Calls on the resource, in order: "c1p", "rollback", "prepare",
  // "commit", "forget".
  std::vector<std::string> calls;
  std::vector<std::string> outcomes;
  std::string callables;  // what reached the database, in order
  const char* ended;      // the outcome the pool is told
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* name_of(Outcome o) {
  return o == Outcome::committed ? "committed" : o == Outcome::rolled_back ? "rolled_back" : "unknown";
}

class LocalTransactionResourceTest : public ::testing::TestWithParam<Case> {
 protected:
  LocalTransactionResourceTest() {
    CORBA::Object_var obj = orb.orb()->resolve_initial_references("TransactionFactory");
    factory = narrow<CosTransactions::TransactionFactory>(obj.in());
  }

  // A resource over callables that note what they are asked in `db`,
  // begun and registered with a new transaction of the service.
  LocalTransactionResource* make(Commit commit) {
    LocalTransaction t;
    t.begin = [this] { db += "begin "; };
    t.commit = [this, commit] {
      db += "commit ";
      switch (commit) {
        case Commit::ok: return;
        case Commit::refused: throw DatabaseError(DatabaseError::Kind::refused, "deferred constraint");
        case Commit::failed: throw DatabaseError(DatabaseError::Kind::failed, "disk full");
        case Commit::unknown: throw DatabaseError(DatabaseError::Kind::outcome_unknown, "lost");
        case Commit::other: throw std::runtime_error("surprise");
      }
    };
    t.rollback = [this] { db += "rollback "; };
    auto* r = new LocalTransactionResource(std::move(t), [this](Outcome o) { ended += name_of(o); });
    control = factory->create(0);
    CosTransactions::Coordinator_var coordinator = control->get_coordinator();
    EXPECT_TRUE(r->acquire());
    r->start(orb.root_poa(), coordinator.in());
    r->release();
    return r;
  }
  ~LocalTransactionResourceTest() override {
    // The transaction still has the resource: its rollback ends the
    // resource's part quietly (or, after a commit, as a heuristic the
    // coordinator only logs).
    if (!CORBA::is_nil(control.in())) {
      try {
        CosTransactions::Terminator_var t = control->get_terminator();
        t->rollback();
      } catch (const CORBA::Exception&) {
      }
    }
  }

  TestOrb orb;
  CosTransactions::TransactionFactory_var factory;
  CosTransactions::Control_var control;
  std::string db;
  std::string ended;
};

TEST_P(LocalTransactionResourceTest, Answers) {
  const Case& c = GetParam();
  LocalTransactionResource* r = make(c.commit);
  std::vector<std::string> got;
  for (const std::string& call : c.calls) {
    got.push_back(outcome([&] {
      if (call == "c1p") r->commit_one_phase();
      if (call == "rollback") r->rollback();
      if (call == "prepare") {
        if (r->prepare() != CosTransactions::VoteRollback) throw std::logic_error("vote");
      }
      if (call == "commit") r->commit();
      if (call == "forget") r->forget();
    }));
  }
  EXPECT_EQ(got, c.outcomes);
  EXPECT_EQ(db, c.callables);
  EXPECT_EQ(ended, c.ended);
  r->_remove_ref();
}

const char* const kRolledBack = "TRANSACTION_ROLLEDBACK 0x0 COMPLETED_YES";

INSTANTIATE_TEST_SUITE_P(
    Sequences, LocalTransactionResourceTest,
    ::testing::Values(
        Case{"Commit", Commit::ok, {"c1p"}, {"ok"}, "begin commit ", "committed"},
        Case{"CommitTwice", Commit::ok, {"c1p", "c1p"}, {"ok", "ok"}, "begin commit ", "committed"},
        Case{"RollbackAfterCommit", Commit::ok, {"c1p", "rollback"}, {"ok", "HeuristicCommit"},
             "begin commit ", "committed"},
        Case{"Rollback", Commit::ok, {"rollback", "rollback"}, {"ok", "ok"}, "begin rollback ",
             "rolled_back"},
        Case{"CommitAfterRollback", Commit::ok, {"rollback", "c1p"}, {"ok", kRolledBack},
             "begin rollback ", "rolled_back"},
        Case{"Refused", Commit::refused, {"c1p", "c1p", "rollback"}, {kRolledBack, kRolledBack, "ok"},
             "begin commit rollback ", "rolled_back"},
        Case{"FailedIsRefused", Commit::failed, {"c1p"}, {kRolledBack}, "begin commit rollback ",
             "rolled_back"},
        Case{"Lost", Commit::unknown, {"c1p", "rollback", "forget", "forget"},
             {"HeuristicHazard", "HeuristicHazard", "ok", "ok"}, "begin commit ", "unknown"},
        Case{"OtherFailureIsUnknown", Commit::other, {"c1p"}, {"HeuristicHazard"}, "begin commit ",
             "unknown"},
        Case{"PrepareVotesRollback", Commit::ok, {"prepare", "commit", "c1p"},
             {"ok", "NotPrepared", kRolledBack}, "begin rollback ", "rolled_back"},
        Case{"ForgetWithoutHazard", Commit::ok, {"forget", "c1p"}, {"ok", "ok"}, "begin commit ",
             "committed"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The service's ORB in this process and a new transaction of its factory,
// for a resource to register with.
class InATransaction : public ::testing::Test {
 protected:
  InATransaction()
      : factory(published_factory(orb.orb())),
        control(factory->create(0)),
        coordinator(control->get_coordinator()) {}

  TestOrb orb;
  CosTransactions::TransactionFactory_var factory;
  CosTransactions::Control_var control;
  CosTransactions::Coordinator_var coordinator;
};

class LocalTransactionResourceStart : public InATransaction {};
class LocalTransactionResourceInterrupt : public InATransaction {};

// begin fails: nothing is registered, the caller gets TRANSIENT, and the
// pool is told at once.
TEST_F(LocalTransactionResourceStart, BeginFails) {
  std::string ended;
  LocalTransaction t;
  t.begin = [] { throw DatabaseError(DatabaseError::Kind::failed, "database is locked"); };
  t.rollback = [&] { ended += "rollback! "; };
  auto* r = new LocalTransactionResource(std::move(t), [&](Outcome o) { ended += name_of(o); });
  ASSERT_TRUE(r->acquire());
  EXPECT_EQ(outcome([&] { r->start(orb.root_poa(), coordinator.in()); }),
            "TRANSIENT 0x0 COMPLETED_NO");
  EXPECT_EQ(ended, "rolled_back");
  EXPECT_FALSE(r->acquire());
  r->_remove_ref();
  // The transaction has no resource: it commits.
  CosTransactions::Terminator_var term = control->get_terminator();
  term->commit(true);
}

// A transaction that refuses the registration (it is rolling back
// already): the local transaction is rolled back and the caller learns
// TRANSACTION_ROLLEDBACK.
TEST_F(LocalTransactionResourceStart, RegistrationRefused) {
  coordinator->rollback_only();
  std::string db;
  LocalTransaction t;
  t.begin = [&] { db += "begin "; };
  t.rollback = [&] { db += "rollback "; };
  auto* r = new LocalTransactionResource(std::move(t), [&](Outcome o) { db += name_of(o); });
  ASSERT_TRUE(r->acquire());
  EXPECT_EQ(outcome([&] { r->start(orb.root_poa(), coordinator.in()); }).substr(0, 22), "TRANSACTION_ROLLEDBACK");
  EXPECT_EQ(db, "begin rollback rolled_back");
  r->_remove_ref();
  CosTransactions::Terminator_var term = control->get_terminator();
  term->rollback();
}

// A completion that interrupts the holder calls the interrupt (which may be
// slow) without the resource's lock, and the holder's release waits for it
// before it rolls back and hands the connection back.
TEST_F(LocalTransactionResourceInterrupt, SlowInterruptHoldsNeitherTheLockNorTheConnection) {
  std::mutex mutex;
  std::string db;  // under `mutex`: the callables run on three threads
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    db += what;
  };
  Gate entered, finish;
  std::atomic<bool> interrupting{false};
  LocalTransaction t;
  t.begin = [&] { note("begin "); };
  t.rollback = [&] { note("rollback "); };
  t.interrupt = [&] {
    interrupting = true;
    entered.open();
    finish.wait();
    note("interrupt ");
    interrupting = false;
  };
  auto* r = new LocalTransactionResource(std::move(t), [&](Outcome o) { note(name_of(o)); });
  ASSERT_TRUE(r->acquire());
  r->start(orb.root_poa(), coordinator.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  std::string completed;
  std::thread completion([&] { completed = outcome([&] { term->rollback(); }); });
  ASSERT_TRUE(entered.wait());
  // The lock is free while the interrupt runs: doom() takes it and returns
  // before the interrupt does.
  r->doom();
  EXPECT_TRUE(interrupting);
  std::thread holder([&] { r->release(); });
  finish.open();
  holder.join();
  completion.join();
  EXPECT_EQ(completed, "ok");
  // The rollback (and the hand-back that follows it) came after the
  // interrupt had returned.
  EXPECT_EQ(db, "begin interrupt rollback rolled_back");
  EXPECT_FALSE(r->acquire());
  r->_remove_ref();
}

}  // namespace
