// The account example on its databases: the daemon, account_server on an
// SQLite file or a throw-away PostgreSQL server, and this process as the
// client (its transactions begun through the daemon with Current).
#include <Bank.hh>
#include <ZV_OTS_Current.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "resources/PostgresConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/DatabaseBackends.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ServiceClient.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

class AccountDatabase : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgres) {
      ZV_REQUIRE_POSTGRES();
      database = {"--postgres", shared_cluster().conninfo()};
    } else {
      database = {"--sqlite", dir.file("accounts.db")};
    }
    service = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
    start_server();
    // More connections to each server than client threads: a request must
    // never wait for one behind requests that wait for its transaction.
    client = std::make_unique<ServiceClient>(
        service.get(), std::vector<std::string>{"-ORBmaxGIOPConnectionPerServer", "32"});
    current = client->current();
    resolve_accounts();
  }
  void TearDown() override {
    a = b = Bank::Account::_nil();
    current = CosTransactions::Current::_nil();
    client.reset();
    if (server) {
      server->signal(SIGTERM);
      EXPECT_EQ(server->wait(seconds(30)), 0);
    }
  }

  void start_server() {
    std::vector<std::string> args = database;
    args.insert(args.end(), {"--account", "a", "--account", "b", "--pool", "4"});
    server = std::make_unique<ChildProcess>(program_path("account_server"), args,
                                            dir.file("server-" + std::to_string(++starts) + ".txt"));
    iors.clear();
    for (int i = 0; i < 2; ++i) {
      auto line = server->read_line(seconds(30));
      ASSERT_TRUE(line && line->rfind("account: ", 0) == 0)
          << read_file(dir.file("server-" + std::to_string(starts) + ".txt"));
      iors.push_back(line->substr(9));
    }
  }
  void resolve_accounts() {
    CORBA::Object_var obj = client->resolve(iors.at(0));
    a = narrow<Bank::Account>(obj.in());
    obj = client->resolve(iors.at(1));
    b = narrow<Bank::Account>(obj.in());
  }
  void restart_server() {
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait(seconds(30)), 0);
    start_server();
    resolve_accounts();
  }

  // One transaction: `work`, then commit; what the commit did.
  std::string transaction(const std::function<void()>& work, CORBA::ULong timeout = 0) {
    current->set_timeout(timeout);
    current->begin();
    work();
    return outcome([&] { current->commit(true); });
  }

  TempDir dir;
  std::vector<std::string> database;
  std::unique_ptr<ServerProcess> service;
  std::unique_ptr<ChildProcess> server;
  int starts = 0;
  std::vector<std::string> iors;
  std::unique_ptr<ServiceClient> client;
  CosTransactions::Current_var current;
  Bank::Account_var a, b;
};

TEST_P(AccountDatabase, CommittedBalancesSurviveARestartAndNothingElseCounts) {
  EXPECT_EQ(transaction([&] {
              a->deposit(10);
              b->deposit(20);
            }),
            "ok");
  current->begin();
  a->deposit(5);
  current->rollback();
  // Timed out (1 s) before the commit.
  EXPECT_EQ(transaction([&] {
              a->deposit(7);
              ASSERT_TRUE(eventually([&] { return current->get_status() != CosTransactions::StatusActive; }));
            },
                        1)
                .substr(0, 22),
            "TRANSACTION_ROLLEDBACK");
  EXPECT_EQ(a->balance(), 10);
  restart_server();
  EXPECT_EQ(a->balance(), 10);
  EXPECT_EQ(b->balance(), 20);
}

TEST_P(AccountDatabase, AnOverdrawingWithdrawalRollsTheWholeTransactionBack) {
  ASSERT_EQ(transaction([&] { a->deposit(50); }), "ok");
  EXPECT_EQ(transaction([&] {
              b->deposit(5);
              a->withdraw(20);
              EXPECT_EQ(outcome([&] { a->withdraw(100); }), "InsufficientFunds");
            })
                .substr(0, 22),
            "TRANSACTION_ROLLEDBACK");
  EXPECT_EQ(a->balance(), 50);
  EXPECT_EQ(b->balance(), 0);
  // Outside a transaction, nothing is done at all.
  EXPECT_EQ(outcome([&] { a->deposit(1); }).substr(0, 20), "TRANSACTION_REQUIRED");
}

// The server dies between a deposit and the client's commit: the commit
// fails, and the database holds nothing of the deposit (a dead
// connection's transaction is rolled back by the database).
TEST_P(AccountDatabase, ServerKilledBeforeTheCommit) {
  ASSERT_EQ(transaction([&] { a->deposit(10); }), "ok");
  current->begin();
  a->deposit(1000);
  b->deposit(1000);
  server->kill();
  EXPECT_NE(outcome([&] { current->commit(true); }), "ok");
  start_server();
  resolve_accounts();
  EXPECT_EQ(a->balance(), 10);
  EXPECT_EQ(b->balance(), 0);
  // And the rows are not locked by a leftover.
  EXPECT_EQ(transaction([&] { b->deposit(1); }), "ok");
  EXPECT_EQ(b->balance(), 1);
}

// 8 clients, 50 transactions each, on the same two accounts: each moves an
// amount from one to the other (a first or b first, so that PostgreSQL's
// row locks meet in both orders and its deadlock detector sometimes picks
// a victim; SQLite's transactions wait for its write lock in its busy
// handler) or deposits to one. What the final balances show is exactly the
// sum of what committed: nothing lost, nothing doubled.
TEST_P(AccountDatabase, ConcurrentClientsLoseAndDoubleNothing) {
  // Low enough that some withdrawals overdraw.
  ASSERT_EQ(transaction([&] {
              a->deposit(500);
              b->deposit(500);
            }),
            "ok");
  constexpr int kClients = 8, kTransactions = 50;
  std::atomic<long long> delta_a{0}, delta_b{0};
  std::atomic<int> committed{0}, refused{0}, overdrawn{0};
  std::vector<std::string> surprises(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1u);
      for (int i = 0; i < kTransactions; ++i) {
        const int kind = static_cast<int>(random() % 3);
        const CORBA::Long amount = 1 + static_cast<CORBA::Long>(random() % 400);
        long long da = 0, db = 0;
        current->begin();
        try {
          if (kind == 0) {  // a -> b, withdrawal first
            a->withdraw(amount);
            b->deposit(amount);
            da = -amount, db = amount;
          } else if (kind == 1) {  // b -> a, the other order
            b->withdraw(amount);
            a->deposit(amount);
            da = amount, db = -amount;
          } else {
            (i % 2 ? a : b)->deposit(amount);
            (i % 2 ? da : db) = amount;
          }
        } catch (const Bank::InsufficientFunds&) {
          ++overdrawn;
        } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
          // A deadlock victim (PostgreSQL), or the work is doomed.
        }
        const std::string end = outcome([&] { current->commit(true); });
        if (end == "ok") {
          ++committed;
          delta_a += da;
          delta_b += db;
        } else if (end.rfind("TRANSACTION_ROLLEDBACK", 0) == 0) {
          ++refused;
        } else {
          surprises[c] += end + "\n";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : surprises) EXPECT_EQ(s, "");
  EXPECT_EQ(committed + refused, kClients * kTransactions);
  EXPECT_GT(committed.load(), 0);
  EXPECT_EQ(a->balance(), 500 + delta_a);
  EXPECT_EQ(b->balance(), 500 + delta_b);
  std::printf("committed %d, rolled back %d (of which overdrawn %d)\n", committed.load(),
              refused.load(), overdrawn.load());
}

INSTANTIATE_TEST_SUITE_P(Databases, AccountDatabase,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// A commit that PostgreSQL refuses at COMMIT (a deferred constraint
// trigger, here one that caps balances at 1000) reaches the client's commit
// as TRANSACTION_ROLLEDBACK, and the rows are untouched.
class AccountPostgres : public AccountDatabase {};

TEST_P(AccountPostgres, ACommitTheDatabaseRefusesRollsBack) {
  ZV_Resources::PostgresConnection admin(shared_cluster().conninfo());
  admin.execute(
      "CREATE FUNCTION cap() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.balance > 1000 THEN RAISE EXCEPTION 'balance over 1000' USING ERRCODE = '23514'; "
      "END IF; RETURN NULL; END $$");
  admin.execute(
      "CREATE CONSTRAINT TRIGGER cap AFTER UPDATE ON accounts DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION cap()");
  ASSERT_EQ(transaction([&] { a->deposit(600); }), "ok");
  EXPECT_EQ(transaction([&] {
              b->deposit(10);
              a->deposit(600);  // accepted now, refused at COMMIT
            })
                .substr(0, 22),
            "TRANSACTION_ROLLEDBACK");
  EXPECT_EQ(a->balance(), 600);
  EXPECT_EQ(b->balance(), 0);
  EXPECT_EQ(transaction([&] { a->deposit(400); }), "ok");
  EXPECT_EQ(a->balance(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Databases, AccountPostgres, ::testing::Values(Backend::postgres),
                         backend_name);

}  // namespace
