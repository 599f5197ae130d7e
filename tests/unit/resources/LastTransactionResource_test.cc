// A ConnectionPool in last-resource mode on a real SQLite file, joined to
// transactions of the service in the test's own ORB: the commit keeps the
// outcome's row with the work, outcome() answers from the resource while it
// lives and from the table once it has left the POA, forget_outcome drops
// the row, and object ids that are not names of the table are refused.
#include <ZV_OTS_Vesk.hh>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "resources/ConnectionPool.h"
#include "resources/OutcomeTable.h"
#include "resources/SqliteConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/Participants.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using ZV_Resources::ConnectionPool;
using ZV_Resources::OutcomeTable;

class LastResourcePool : public ::testing::Test {
 protected:
  LastResourcePool() {
    CORBA::Object_var obj = orb.orb()->resolve_initial_references("TransactionCurrent");
    current = narrow<CosTransactions::Current>(obj.in());
    opener = [this] { return std::make_unique<ZV_Resources::SqliteConnection>(dir.file("t.db")); };
    setup = opener();
    setup->execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
    poa = ConnectionPool::make_branch_poa(orb.root_poa(), "last", PortableServer::POAManager::_nil());
    ZV_Resources::LastResourceOptions last;
    last.orb = CORBA::ORB::_duplicate(orb.orb());
    last.poa = PortableServer::POA::_duplicate(poa.in());
    ConnectionPool::Options o;
    o.size = 2;
    o.last_resource = last;
    pool = std::make_unique<ConnectionPool>(opener, current.in(), orb.root_poa(), o);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
  }
  ~LastResourcePool() override { pool.reset(); }

  // Begins a transaction, inserts `k` and returns the name of its
  // transaction in the outcome table.
  std::string begin_and_insert(const std::string& k) {
    current->begin();
    CosTransactions::Control_var control = current->get_control();
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    CosTransactions::PropagationContext_var context = coord->get_txcontext();
    {
      ConnectionPool::Lease lease = pool->join();
      lease->execute("INSERT INTO t (k) VALUES ($1)", {k});
    }
    return *OutcomeTable::name_for(context->current.otid);
  }
  // The resource of transaction `name`, as its coordinator holds it.
  ZV_OTS_Vesk::LastResource_ptr resource(const std::string& name) {
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name.c_str());
    CORBA::Object_var obj =
        poa->create_reference_with_id(oid.in(), ZV_OTS_Vesk::LastResource::_PD_repoId);
    return ZV_OTS_Vesk::LastResource::_narrow(obj.in());
  }
  std::size_t count(const char* sql) { return std::stoul(*setup->execute(sql)[0][0]); }
  std::size_t rows() { return count("SELECT count(*) FROM t"); }
  std::size_t outcomes() { return count("SELECT count(*) FROM zv_ots_outcomes"); }

  TempDir dir;
  TestOrb orb;
  CosTransactions::Current_var current;
  ConnectionPool::Opener opener;
  std::unique_ptr<ZV_Resources::Connection> setup;
  PortableServer::POA_var poa;
  std::unique_ptr<ConnectionPool> pool;
};

TEST_F(LastResourcePool, TheCommitKeepsItsOutcomeUntilForgotten) {
  const std::string name = begin_and_insert("a");
  ZV_OTS_Vesk::LastResource_var last = resource(name);
  EXPECT_EQ(outcomes(), 0u);
  // This test's coordinator runs in one phase: it commits the resource
  // like any other and never tells it to forget.
  current->commit(true);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(outcomes(), 1u);
  // Once it has left the POA the table answers.
  EXPECT_TRUE(eventually([&] { return pool->transaction_count() == 0; }));
  EXPECT_EQ(last->outcome(), CosTransactions::StatusCommitted);
  EXPECT_EQ(outcome([&] { last->commit_one_phase(); }), "ok");
  EXPECT_EQ(outcome([&] { last->rollback(); }), "HeuristicCommit");
  last->forget_outcome();
  EXPECT_EQ(outcomes(), 0u);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(last->outcome(), CosTransactions::StatusRolledBack);
}

TEST_F(LastResourcePool, ARollbackKeepsNothing) {
  const std::string name = begin_and_insert("a");
  ZV_OTS_Vesk::LastResource_var last = resource(name);
  current->rollback();
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(outcomes(), 0u);
  EXPECT_EQ(last->outcome(), CosTransactions::StatusRolledBack);
  EXPECT_EQ(outcome([&] { last->commit_one_phase(); }),
            "TRANSACTION_ROLLEDBACK 0x0 COMPLETED_YES");
}

// Asked while its transaction is still open (its commit_one_phase never
// came): it rolls back at once, so that its answer stands, and a late
// commit finds it rolled back.
TEST_F(LastResourcePool, AskedWhileOpenItRollsBackAndSaysSo) {
  const std::string name = begin_and_insert("a");
  ZV_OTS_Vesk::LastResource_var last = resource(name);
  EXPECT_EQ(last->outcome(), CosTransactions::StatusRolledBack);
  EXPECT_EQ(outcome([&] { current->commit(true); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES");
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(outcomes(), 0u);
  EXPECT_EQ(last->outcome(), CosTransactions::StatusRolledBack);
}

// Object ids that no name of the table spells never reach the database.
TEST_F(LastResourcePool, ObjectIdsThatAreNoNameAreRefused) {
  const std::string too_long(OutcomeTable::max_name + 2, 'a');
  for (const std::string& id : {std::string("a"), std::string("5a56454b"), std::string("5a56454b0"),
                                std::string("5A56454B00"), std::string("5a56454b0g"),
                                std::string("5a56454b' OR 1=1 --"), too_long}) {
    SCOPED_TRACE(id);
    ZV_OTS_Vesk::LastResource_var last = resource(id);
    EXPECT_EQ(outcome([&] { last->outcome(); }), "OBJECT_NOT_EXIST 0x0 COMPLETED_NO");
    EXPECT_EQ(outcome([&] { last->forget_outcome(); }), "OBJECT_NOT_EXIST 0x0 COMPLETED_NO");
  }
  // A name of the table that no transaction had.
  ZV_OTS_Vesk::LastResource_var unknown = resource("5a56454b00ff");
  EXPECT_EQ(unknown->outcome(), CosTransactions::StatusRolledBack);
}

TEST(OutcomeTable, NamesAreBoundedLowerCaseHex) {
  CosTransactions::otid_t otid;
  otid.formatID = 0x5a56454b;
  otid.bqual_length = 0;
  otid.tid.length(2);
  otid.tid[0] = 0x01;
  otid.tid[1] = 0xab;
  EXPECT_EQ(OutcomeTable::name_for(otid), std::optional<std::string>("5a56454b01ab"));
  EXPECT_TRUE(OutcomeTable::valid("5a56454b01ab"));
  otid.tid.length(OutcomeTable::max_tid + 1);
  EXPECT_FALSE(OutcomeTable::name_for(otid));
  otid.tid.length(0);
  EXPECT_FALSE(OutcomeTable::name_for(otid));
}

}  // namespace
