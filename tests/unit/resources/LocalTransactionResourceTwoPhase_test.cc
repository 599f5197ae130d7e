// LocalTransactionResource over a local transaction that prepares (the
// two-phase callables): each vote and each answer of the prepared
// transaction's end, repeated and out-of-order calls, a servant still at
// work at prepare, and a resource that goes while prepared.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "resources/DatabaseError.h"
#include "resources/LocalTransactionResource.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using ZV_Resources::DatabaseError;
using ZV_Resources::LocalTransaction;
using ZV_Resources::LocalTransactionResource;
using ZV_Resources::Outcome;

// What the database does at prepare and at the end of the prepared
// transaction.
enum class Vote { commit, read_only, rollback, fails };
// The same End value is given to both end callables, so it decides how whichever of
// commit_prepared and rollback_prepared the case reaches will answer.
enum class End { ok, heuristic_rollback, heuristic_commit, unreachable_once, other };

// One row of the table. `calls` and `outcomes` run in parallel, one outcome per call, while `db`
// lists just the callables that ran, each followed by a space. A repeated call that adds no word
// to `db` was therefore answered from what the resource remembers.
struct Case {
  const char* name;
  Vote vote;
  End end;
  std::vector<std::string> calls;  // "prepare", "commit", "rollback", "c1p", "forget"
  std::vector<std::string> outcomes;
  std::string db;     // what reached the database, in order
  const char* ended;  // what the pool is told
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure, not
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* name_of(Outcome o) {
  return o == Outcome::committed ? "committed" : o == Outcome::rolled_back ? "rolled_back" : "unknown";
}

std::string vote_name(CosTransactions::Vote v) {
  return v == CosTransactions::VoteCommit ? "VoteCommit"
         : v == CosTransactions::VoteReadOnly ? "VoteReadOnly"
                                               : "VoteRollback";
}

// Drives a resource by direct calls, as its coordinator would, while the callables append to `db`
// and the end callback to `ended`. The service's own transaction is there for the resource to
// register with; the tests never complete it themselves.
class TwoPhaseResource : public ::testing::TestWithParam<Case> {
 protected:
  TwoPhaseResource() {
    CORBA::Object_var obj = orb.orb()->resolve_initial_references("TransactionFactory");
    factory = narrow<CosTransactions::TransactionFactory>(obj.in());
  }
  // Ends the service's transaction, which the tests leave open. The body runs before the members
  // are destroyed, so callables reached by this rollback can still write to `db` and `ended`, and
  // the tests have checked both by then. The resource may already have ended or gone, so a CORBA
  // exception is swallowed; it must not leave a destructor.
  ~TwoPhaseResource() override {
    if (CORBA::is_nil(control.in())) return;
    try {
      CosTransactions::Terminator_var t = control->get_terminator();
      t->rollback();
    } catch (const CORBA::Exception&) {
    }
  }

  // The end callables raise what `end` says (unreachable_once: TRANSIENT
  // the first time, then they succeed).
  std::function<void()> ender(const char* what, End end) {
    // `what` is captured as a bare pointer, which is enough for the string literals that make()
    // passes.
    return [this, what, end] {
      // Noted before the switch, so an attempt that throws is recorded too: unreachable_once with
      // two commits gives "commit_prepared commit_prepared ".
      db += std::string(what) + " ";
      switch (end) {
        case End::ok: return;
        case End::heuristic_rollback: throw CosTransactions::HeuristicRollback();
        case End::heuristic_commit: throw CosTransactions::HeuristicCommit();
        case End::unreachable_once:
          // The counter belongs to the fixture, so both end callables share it: after one of them
          // has thrown, neither throws again.
          if (unreachable++ == 0) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
          return;
        case End::other: throw std::runtime_error("surprise");
      }
    };
  }

  // Returns a started resource with no servant holding it, and the caller owns the reference that
  // came from `new`. No `begin` is set, so the first word in `db` is "registered ".
  LocalTransactionResource* make(Vote vote, End end) {
    LocalTransaction t;
    t.commit = [this] { db += "commit "; };
    t.rollback = [this] { db += "rollback "; };
    t.registered = [this](CosTransactions::RecoveryCoordinator_ptr) { db += "registered "; };
    t.prepare = [this, vote]() -> CosTransactions::Vote {
      db += "prepare ";
      switch (vote) {
        case Vote::commit: return CosTransactions::VoteCommit;
        case Vote::read_only: return CosTransactions::VoteReadOnly;
        case Vote::rollback: return CosTransactions::VoteRollback;
        case Vote::fails: throw DatabaseError(DatabaseError::Kind::failed, "prepared transactions are disabled", "55000");
      }
      // Each Vote value returns or throws in the switch; this gives the function a result on the
      // path after it.
      return CosTransactions::VoteRollback;
    };
    t.commit_prepared = ender("commit_prepared", end);
    t.rollback_prepared = ender("rollback_prepared", end);
    // Names are appended without a separator, so a second report to the pool would show up as
    // "committedcommitted" and fail the comparison.
    auto* r = new LocalTransactionResource(std::move(t), [this](Outcome o) { ended += name_of(o); });
    control = factory->create(0);
    CosTransactions::Coordinator_var coordinator = control->get_coordinator();
    // EXPECT and not ASSERT, because ASSERT returns without a value and make() has to return a
    // pointer.
    EXPECT_TRUE(r->acquire());
    r->start(orb.root_poa(), coordinator.in());
    // The hold taken for start() has to be given back here: a prepare that finds a servant still
    // holding the resource votes to roll back, whatever `vote` says.
    r->release();
    return r;
  }

  // Declared ahead of the references below, so that they are released before the ORB is destroyed.
  TestOrb orb;
  CosTransactions::TransactionFactory_var factory;
  CosTransactions::Control_var control;
  std::string db, ended;
  int unreachable = 0;
};

TEST_P(TwoPhaseResource, AnswersFromTheVoteAndTheEnd) {
  const Case& c = GetParam();
  // Takes over the reference make() hands out, so the resource outlives its own end and can still
  // be asked again by later calls in the case.
  ZV_CORBA::CountedPtr<LocalTransactionResource> r = ZV_CORBA::adopt(make(c.vote, c.end));
  std::vector<std::string> got;
  for (const std::string& call : c.calls) {
    if (call == "prepare") {
      // The inner push_back runs first, while outcome() is being evaluated. A vote leaves
      // "VoteCommit" and then "ok", which is popped below; a prepare that throws leaves just the
      // exception's text, which stays.
      got.push_back(outcome([&] { got.push_back(vote_name(r->prepare())); }));
      // A vote is one entry, not two: keep the vote, drop the "ok".
      if (got.back() == "ok") got.pop_back();
      continue;
    }
    // A call name that matches none of these does nothing and is recorded as "ok", so a misspelt
    // entry in the table is not reported as such.
    got.push_back(outcome([&] {
      if (call == "commit") r->commit();
      if (call == "rollback") r->rollback();
      if (call == "c1p") r->commit_one_phase();
      if (call == "forget") r->forget();
    }));
  }
  EXPECT_EQ(got, c.outcomes);
  EXPECT_EQ(db, c.db);
  EXPECT_EQ(ended, c.ended);
}

// Tests are named by index because the case names hold spaces and punctuation, which GoogleTest
// does not accept in a test name. In the rows, a heuristic answer is kept and repeated without
// asking the database again, whereas TRANSIENT leaves the resource prepared, so the next commit
// does ask again.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwoPhaseResource,
    ::testing::Values(
        Case{"prepared then committed, the commit repeated", Vote::commit, End::ok,
             {"prepare", "commit", "commit", "rollback"},
             {"VoteCommit", "ok", "ok", "HeuristicCommit"},
             "registered prepare commit_prepared ", "committed"},
        Case{"prepared then rolled back", Vote::commit, End::ok,
             {"prepare", "prepare", "rollback", "rollback", "commit"},
             {"VoteCommit", "VoteCommit", "ok", "ok", "NotPrepared"},
             "registered prepare rollback_prepared ", "rolled_back"},
        Case{"nothing written: read-only", Vote::read_only, End::ok,
             {"prepare", "commit"}, {"VoteReadOnly", "ok"}, "registered prepare ", "committed"},
        Case{"the database votes to roll back", Vote::rollback, End::ok,
             {"prepare", "commit", "rollback"}, {"VoteRollback", "NotPrepared", "ok"},
             "registered prepare rollback ", "rolled_back"},
        Case{"prepare refused: rolled back", Vote::fails, End::ok,
             {"prepare", "prepare"}, {"VoteRollback", "VoteRollback"},
             "registered prepare rollback ", "rolled_back"},
        Case{"rolled back by someone else before the commit", Vote::commit,
             End::heuristic_rollback,
             {"prepare", "commit", "commit", "rollback", "forget", "forget"},
             {"VoteCommit", "HeuristicRollback", "HeuristicRollback", "ok", "ok", "ok"},
             "registered prepare commit_prepared ", "unknown"},
        Case{"committed by someone else before the rollback", Vote::commit,
             End::heuristic_commit,
             {"prepare", "rollback", "rollback", "commit"},
             {"VoteCommit", "HeuristicCommit", "HeuristicCommit", "ok"},
             "registered prepare rollback_prepared ", "committed"},
        Case{"database unreachable at the first commit: still prepared", Vote::commit,
             End::unreachable_once,
             {"prepare", "commit", "commit"},
             {"VoteCommit", "TRANSIENT 0x0 COMPLETED_NO", "ok"},
             "registered prepare commit_prepared commit_prepared ", "committed"},
        Case{"the end fails some other way: hazard", Vote::commit, End::other,
             {"prepare", "commit", "rollback"},
             {"VoteCommit", "HeuristicHazard", "HeuristicHazard"},
             "registered prepare commit_prepared ", "unknown"},
        Case{"asked to commit in one phase after a prepare", Vote::commit, End::ok,
             {"prepare", "c1p"}, {"VoteCommit", "ok"}, "registered prepare commit_prepared ",
             "committed"}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// TEST_F supplies no parameter, so GetParam() must not be called here; the vote and the end go
// straight to make().
TEST_F(TwoPhaseResource, APrepareWhileAServantStillWorksVotesToRollBack) {
  ZV_CORBA::CountedPtr<LocalTransactionResource> r = ZV_CORBA::adopt(make(Vote::commit, End::ok));
  ASSERT_TRUE(r->acquire());
  EXPECT_EQ(r->prepare(), CosTransactions::VoteRollback);
  EXPECT_EQ(db, "registered ");  // nothing prepared; the holder rolls back
  // Giving back the last hold is what runs the rollback and tells the pool, on the holder's thread
  // and not inside prepare().
  r->release();
  EXPECT_EQ(db, "registered rollback ");
  EXPECT_EQ(ended, "rolled_back");
}

TEST_F(TwoPhaseResource, AResourceThatGoesWhilePreparedLeavesItPrepared) {
  {
    ZV_CORBA::CountedPtr<LocalTransactionResource> r = ZV_CORBA::adopt(make(Vote::commit, End::ok));
    EXPECT_EQ(r->prepare(), CosTransactions::VoteCommit);
    // The POA's reference goes as the ORB's would.
    PortableServer::ObjectId_var id = orb.root_poa()->servant_to_id(r.get());
    // `r` still holds the servant after this; the closing brace drops that last reference, so the
    // resource is destroyed before the checks below.
    orb.root_poa()->deactivate_object(id.in());
  }
  EXPECT_EQ(db, "registered prepare ");  // no rollback of a prepared transaction
  EXPECT_EQ(ended, "unknown");           // its connection is not reused
}

}  // namespace
