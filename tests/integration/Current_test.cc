// CosTransactions::Current in a client process without the transaction
// service plug-in, beginning its transactions through the daemon that
// -ORBInitRef TransactionFactory=... names.
#include <ZV_OTS_Current.hh>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/ServiceClient.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;

// What outcome() returns when a call raises the exception of this name.
constexpr const char* kNoTransaction = "NoTransaction";

// Each test calls start() itself, since the settings and the factory differ from test to test;
// until then the members are empty.
class CurrentTest : public ::testing::Test {
 protected:
  // Without a factory the daemon still runs, but the client gets a null server and so is not told
  // of it. `settings` go to the client, not to the daemon.
  void start(std::vector<std::pair<std::string, ZV_Config::Value>> settings = {},
             bool with_factory = true) {
    // A short tick of the time-out thread, so that a transaction with a time-out of 1 second is
    // rolled back soon after it.
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
    client = std::make_unique<ServiceClient>(with_factory ? server.get() : nullptr,
                                             std::vector<std::string>{}, std::move(settings));
    current = client->current();
  }
  // Released in the reverse order of start(): the reference before the client it came from, and
  // the client while the daemon still runs.
  void TearDown() override {
    current = CosTransactions::Current::_nil();
    client.reset();
    server.reset();
  }

  // The thread has no transaction, as every query tells.
  void expect_none() {
    // Asks for the calling thread only, as the transaction belongs to a thread. The _var takes
    // over the returned reference and releases it.
    EXPECT_TRUE(CORBA::is_nil(CosTransactions::Control_var(current->get_control()).in()));
    EXPECT_EQ(current->get_status(), CosTransactions::StatusNoTransaction);
    EXPECT_STREQ(CORBA::String_var(current->get_transaction_name()).in(), "");
  }

  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ServiceClient> client;
  CosTransactions::Current_var current;
};

TEST_F(CurrentTest, WithoutATransaction) {
  start();
  expect_none();
  EXPECT_EQ(outcome([&] { current->commit(true); }), kNoTransaction);
  EXPECT_EQ(outcome([&] { current->rollback(); }), kNoTransaction);
  EXPECT_EQ(outcome([&] { current->rollback_only(); }), kNoTransaction);
  // With no transaction, suspend() gives nil, and resume() takes nil without an exception; both
  // leave the thread as it was.
  EXPECT_TRUE(CORBA::is_nil(CosTransactions::Control_var(current->suspend()).in()));
  current->resume(CosTransactions::Control::_nil());
  expect_none();
}

TEST_F(CurrentTest, BeginCommitAndRollback) {
  start();
  current->begin();
  EXPECT_EQ(current->get_status(), CosTransactions::StatusActive);
  CORBA::String_var name = current->get_transaction_name();
  EXPECT_NE(std::string(name.in()), "");
  CosTransactions::Control_var control = current->get_control();
  ASSERT_FALSE(CORBA::is_nil(control.in()));
  // The refused begin() leaves the first transaction in place, and the commit below ends it.
  EXPECT_EQ(outcome([&] { current->begin(); }), "SubtransactionsUnavailable");
  current->commit(true);
  expect_none();
  // The control outlives the thread's association, but the transaction behind it is gone once the
  // commit has returned.
  EXPECT_EQ(outcome([&] { control->get_coordinator(); }), "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO");

  current->begin();
  current->rollback();
  expect_none();

  // A failed commit leaves the thread without a transaction as well.
  current->begin();
  // Only marks the transaction: it stays with the thread until commit() is called, which then
  // fails.
  current->rollback_only();
  EXPECT_EQ(current->get_status(), CosTransactions::StatusMarkedRollback);
  EXPECT_EQ(outcome([&] { current->commit(true); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES");
  expect_none();
  // The last event is still the creation of the third transaction, so its failed commit has added
  // none.
  EXPECT_EQ(server->events().ids().back(), 200);
}

TEST_F(CurrentTest, TimeoutsOfTheThread) {
  start();
  current->set_timeout(30);
  current->begin();
  CosTransactions::Control_var control = current->get_control();
  CosTransactions::PropagationContext_var ctx = control->get_coordinator()->get_txcontext();
  EXPECT_EQ(ctx->timeout, 30u);
  current->rollback();

  // Applies from the next begin() on, replacing the 30 set before.
  current->set_timeout(1);
  current->begin();
  // Once the time-out has rolled it back, the transaction still says so.
  EXPECT_TRUE(eventually([&] { return current->get_status() == CosTransactions::StatusRolledBack; }));
  // Asked again to show that the query does not detach the thread; only the commit below does,
  // although it fails.
  EXPECT_EQ(current->get_status(), CosTransactions::StatusRolledBack);
  EXPECT_EQ(outcome([&] { current->commit(true); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a00 COMPLETED_YES");
  expect_none();
  EXPECT_TRUE(server->events().wait_for(207, std::chrono::seconds(5)));
}

TEST_F(CurrentTest, DefaultTimeoutComesFromTheSetting) {
  // The client's own setting, used because this thread never calls set_timeout(); the context
  // shows that it reached the daemon.
  start({{"plugins:ots:default_transaction_timeout", ZV_Config::Value(std::int64_t{45})}});
  current->begin();
  CosTransactions::Control_var control = current->get_control();
  CosTransactions::PropagationContext_var ctx = control->get_coordinator()->get_txcontext();
  EXPECT_EQ(ctx->timeout, 45u);
  current->rollback();
}

TEST_F(CurrentTest, SuspendedOnOneThreadResumedOnAnother) {
  start();
  current->begin();
  CORBA::String_var name = current->get_transaction_name();
  // Detaches the transaction without ending it; the returned control is what the other thread
  // resumes it by.
  CosTransactions::Control_var control = current->suspend();
  expect_none();
  std::string seen;
  std::thread other([&] {
    current->resume(control.in());
    seen = CORBA::String_var(current->get_transaction_name()).in();
    current->commit(true);
    EXPECT_EQ(current->get_status(), CosTransactions::StatusNoTransaction);
  });
  // Also makes the plain string `seen` readable here without a lock.
  other.join();
  EXPECT_EQ(seen, name.in());
  expect_none();
  // Resuming a transaction that is gone is refused.
  EXPECT_EQ(outcome([&] { current->resume(control.in()); }), "InvalidControl");
  expect_none();
}

TEST_F(CurrentTest, BeginWithoutAFactory) {
  start({}, false);
  // The failure comes from begin() and not from the client's start, and it leaves the thread
  // without a transaction.
  EXPECT_EQ(outcome([&] { current->begin(); }), "TRANSACTION_UNAVAILABLE 0x0 COMPLETED_NO");
  expect_none();
}

}  // namespace
