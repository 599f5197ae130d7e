// What a synchronization sees of its thread while the transaction it belongs
// to completes in the caller's own ORB: the transaction is the thread's
// current one during before_completion, and the thread that committed gets
// back the association it had before, however the walk ended.
#include <ZV_OTS_Current.hh>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/CallLog.h"
#include "tests/support/Participants.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;

struct Case {
  const char* name;
  Fault before;             // what before_completion does after looking
  const char* commit_says;  // the committing caller's outcome
};

class SynchronizationThread : public ::testing::TestWithParam<Case> {};

TEST_P(SynchronizationThread, SeesItsTransactionAndGivesTheThreadBack) {
  const Case& c = GetParam();
  TestOrb orb;
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
  CORBA::Object_var obj = orb.orb()->resolve_initial_references("TransactionCurrent");
  CosTransactions::Current_var current = narrow<CosTransactions::Current>(obj.in());

  // The committing thread has a transaction of its own through Current.
  current->begin();
  CosTransactions::Control_var own = current->get_control();

  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  CallLog log;
  PortableServer::Servant_var<TestSynchronization> sync = new TestSynchronization(log, "s");
  bool saw_it = false;
  bool saw_other = true;
  sync->before_action = [&] {
    CosTransactions::Control_var seen = current->get_control();
    if (CORBA::is_nil(seen.in())) return;
    CosTransactions::Coordinator_var c2 = seen->get_coordinator();
    saw_it = c2->is_same_transaction(coordinator.in());
    CosTransactions::Coordinator_var mine = own->get_coordinator();
    saw_other = c2->is_same_transaction(mine.in());
  };
  sync->on_before = c.before;
  CORBA::Object_var sobj = orb.activate(sync.in());
  coordinator->register_synchronization(narrow<CosTransactions::Synchronization>(sobj.in()));

  CosTransactions::Terminator_var terminator = control->get_terminator();
  EXPECT_EQ(outcome([&] { terminator->commit(true); }), c.commit_says);
  EXPECT_TRUE(saw_it);
  EXPECT_FALSE(saw_other);

  // The thread's own transaction is current again, and still alive.
  CosTransactions::Control_var after = current->get_control();
  ASSERT_FALSE(CORBA::is_nil(after.in()));
  CosTransactions::Coordinator_var after_coord = after->get_coordinator();
  CosTransactions::Coordinator_var own_coord = own->get_coordinator();
  EXPECT_TRUE(after_coord->is_same_transaction(own_coord.in()));
  EXPECT_EQ(current->get_status(), CosTransactions::StatusActive);
  current->rollback();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SynchronizationThread,
    ::testing::Values(Case{"Returns", Fault::None, "ok"},
                      Case{"RaisesASystemException", Fault::Unknown,
                           "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES"},
                      Case{"RaisesACxxException", Fault::CxxException,
                           "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
