// ConnectionPool with real databases: an SQLite file and a throw-away
// PostgreSQL server, each joined to transactions of the service running in
// the test's own ORB (the plug-in linked in), through its Current.
#include <ZV_OTS_Current.hh>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "resources/ConnectionPool.h"
#include "resources/PostgresConnection.h"
#include "resources/SqliteConnection.h"
#include "tests/support/DatabaseBackends.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using ZV_Resources::Connection;
using ZV_Resources::ConnectionPool;
using ZV_Resources::DatabaseError;
using ZV_Resources::Param;

class ConnectionPoolTest : public ::testing::TestWithParam<Backend> {
 protected:
  ConnectionPoolTest() : orb(orb_options()) {
    CORBA::Object_var obj = orb.orb()->resolve_initial_references("TransactionCurrent");
    current = narrow<CosTransactions::Current>(obj.in());
    if (GetParam() == Backend::postgres) {
      if (!PostgresCluster::available()) return;
      conninfo = shared_cluster().conninfo();
    }
    opener = [this]() -> std::unique_ptr<Connection> {
      ++opened;
      if (GetParam() == Backend::sqlite) {
        return std::make_unique<ZV_Resources::SqliteConnection>(dir.file("test.db"));
      }
      return std::make_unique<ZV_Resources::PostgresConnection>(conninfo);
    };
  }
  void SetUp() override {
    if (GetParam() == Backend::postgres) ZV_REQUIRE_POSTGRES();
    setup = opener();
    setup->execute("DROP TABLE IF EXISTS child");
    setup->execute("DROP TABLE IF EXISTS t");
    setup->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v BIGINT NOT NULL)");
    setup->execute(
        "CREATE TABLE child (k TEXT NOT NULL REFERENCES t (k) DEFERRABLE INITIALLY DEFERRED)");
    setup->execute("INSERT INTO t VALUES ('a', 100), ('b', 200)");
  }
  ~ConnectionPoolTest() override {
    pool.reset();
    setup.reset();
  }

  static TestOrb::Options orb_options() {
    TestOrb::Options o;
    // Time-outs fire within 50 ms of their due time.
    o.init.overrides.emplace_back("plugins:ots_vesk:transaction_timeout_period",
                                  std::int64_t{50});
    return o;
  }

  void make_pool(std::size_t size = 2, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pool = std::make_unique<ConnectionPool>(opener, current.in(), orb.root_poa(),
                                            ConnectionPool::Options{.size = size, .wait = wait, .on_end = {}});
  }

  // The committed value of row `k`, read on a connection of its own.
  long long value(const std::string& k) {
    auto rows = setup->execute("SELECT v FROM t WHERE k = $1", {k});
    return rows.empty() ? -1 : std::stoll(*rows[0][0]);
  }
  long long children() {
    return std::stoll(*setup->execute("SELECT count(*) FROM child")[0][0]);
  }

  void add(const std::string& k, long long amount) {
    ConnectionPool::Lease lease = pool->join();
    lease->execute("UPDATE t SET v = v + $1 WHERE k = $2", {Param{amount}, k});
  }

  TempDir dir;
  TestOrb orb;
  CosTransactions::Current_var current;
  std::string conninfo;
  std::atomic<int> opened{0};
  ConnectionPool::Opener opener;
  std::unique_ptr<Connection> setup;
  std::unique_ptr<ConnectionPool> pool;
};

TEST_P(ConnectionPoolTest, WithoutATransactionJoinIsRefused) {
  make_pool();
  EXPECT_EQ(outcome([&] { pool->join(); }), "TRANSACTION_REQUIRED 0x0 COMPLETED_NO");
  EXPECT_EQ(pool->open_count(), 0u);
}

TEST_P(ConnectionPoolTest, CommitWritesAndTheConnectionComesBack) {
  make_pool();
  current->begin();
  add("a", 5);
  add("b", -5);  // the same transaction: the same connection, the same local transaction
  EXPECT_EQ(pool->transaction_count(), 1u);
  EXPECT_EQ(value("a"), 100);  // not committed yet
  current->commit(true);
  EXPECT_EQ(value("a"), 105);
  EXPECT_EQ(value("b"), 195);
  EXPECT_EQ(pool->transaction_count(), 0u);
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(opened.load(), 2);  // the set-up's and the pool's one
}

// Every way a transaction ends without committing leaves the rows as they
// were and gives the connection back, so that a pool of one serves the
// next transaction.
TEST_P(ConnectionPoolTest, EndingsThatKeepNothing) {
  make_pool(1);
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* commit_outcome;  // of the client's commit, when it makes one
  };
  const std::vector<Case> cases = {
      {"rollback", [&] { current->rollback(); }, nullptr},
      {"rollback_only", [&] { current->rollback_only(); }, "TRANSACTION_ROLLEDBACK"},
      {"time-out",
       [&] {
         ASSERT_TRUE(eventually([&] { return pool->transaction_count() == 0; }));
       },
       "TRANSACTION_ROLLEDBACK"},
      {"deferred constraint",
       [&] {
         ConnectionPool::Lease lease = pool->join();
         lease->execute("INSERT INTO child VALUES ('nobody')");
       },
       "TRANSACTION_ROLLEDBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current->set_timeout(std::string(c.name) == "time-out" ? 1 : 0);
    current->begin();
    add("a", 7);
    c.end();
    if (c.commit_outcome) {
      EXPECT_EQ(outcome([&] { current->commit(true); }).substr(0, 22), c.commit_outcome);
    }
    EXPECT_EQ(value("a"), 100);
    EXPECT_EQ(children(), 0);
    ASSERT_TRUE(eventually([&] { return pool->transaction_count() == 0; }));
    EXPECT_EQ(pool->open_count(), 1u);
  }
  current->set_timeout(0);
  current->begin();
  add("a", 1);
  current->commit(true);
  EXPECT_EQ(value("a"), 101);
}

// A transaction that ends while a servant still holds its connection: the
// completion does not wait for the servant, counts as rolled back, and
// the servant's lease performs the rollback when it ends. The connection,
// interrupted, is closed rather than reused.
TEST_P(ConnectionPoolTest, TransactionEndsWhileTheConnectionIsHeld) {
  make_pool(1);
  for (const bool by_commit : {false, true}) {
    SCOPED_TRACE(by_commit ? "commit" : "rollback");
    current->begin();
    CosTransactions::Control_var control = current->get_control();
    CosTransactions::Terminator_var terminator = control->get_terminator();
    {
      ConnectionPool::Lease lease = pool->join();
      lease->execute("UPDATE t SET v = v + 1 WHERE k = 'a'");
      if (by_commit) {
        EXPECT_EQ(outcome([&] { terminator->commit(true); }).substr(0, 22), "TRANSACTION_ROLLEDBACK");
      } else {
        terminator->rollback();
      }
      EXPECT_EQ(pool->transaction_count(), 1u);  // the lease still has it
    }
    CosTransactions::Control_var ended = current->suspend();
    EXPECT_EQ(pool->transaction_count(), 0u);
    EXPECT_EQ(pool->open_count(), 0u);
    EXPECT_EQ(value("a"), 100);
  }
}

// A statement that fails dooms the transaction: the servant's fail()
// raises TRANSACTION_ROLLEDBACK and the client's commit rolls back.
TEST_P(ConnectionPoolTest, AFailedStatementRollsTheTransactionBack) {
  make_pool();
  current->begin();
  add("a", 3);
  EXPECT_EQ(outcome([&] {
              ConnectionPool::Lease lease = pool->join();
              try {
                lease->execute("INSERT INTO t VALUES ('a', 1)");  // duplicate key
              } catch (const DatabaseError& e) {
                EXPECT_EQ(e.kind(), DatabaseError::Kind::refused) << e.what();
                lease.fail(e);
              }
            }),
            "TRANSACTION_ROLLEDBACK 0x0 COMPLETED_NO");
  // Later work in the transaction is refused too.
  EXPECT_EQ(outcome([&] { pool->join(); }), "TRANSACTION_ROLLEDBACK 0x0 COMPLETED_NO");
  EXPECT_EQ(outcome([&] { current->commit(true); }).substr(0, 22), "TRANSACTION_ROLLEDBACK");
  EXPECT_EQ(value("a"), 100);
}

// Concurrent transactions each get a connection of their own; with the
// pool's connections all in transactions, another one waits, and gets one
// when a transaction ends (or TRANSIENT when none comes in time).
TEST_P(ConnectionPoolTest, ConcurrentTransactionsShareAPool) {
  make_pool(1, std::chrono::milliseconds(200));
  current->begin();
  add("a", 1);
  std::string other;
  std::thread t([&] {
    current->begin();
    other = outcome([&] { add("b", 1); });
    current->rollback();
  });
  t.join();
  EXPECT_EQ(other, "TRANSIENT 0x0 COMPLETED_NO");
  current->commit(true);

  make_pool(1, std::chrono::seconds(60));
  current->begin();
  add("a", 1);
  std::string second;
  std::thread u([&] {
    current->begin();
    second = outcome([&] {
      add("b", 2);
      current->commit(true);
    });
  });
  // The second transaction gets the connection after this commit (or
  // before it began: either order is right).
  current->commit(true);
  u.join();
  EXPECT_EQ(second, "ok");
  EXPECT_EQ(value("a"), 102);
  EXPECT_EQ(value("b"), 202);
}

INSTANTIATE_TEST_SUITE_P(Databases, ConnectionPoolTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// What only a server can do to its client: end the connection.
class PostgresConnectionLoss : public ConnectionPoolTest {};

TEST_P(PostgresConnectionLoss, ConnectionGoneBeforeCommitRollsBack) {
  make_pool();
  current->begin();
  std::string pid;
  {
    ConnectionPool::Lease lease = pool->join();
    lease->execute("UPDATE t SET v = v + 9 WHERE k = 'a'");
    pid = *lease->execute("SELECT pg_backend_pid()")[0][0];
  }
  setup->execute("SELECT pg_terminate_backend($1::int)", {pid});
  // Gone, and its socket closed, once the server has reaped the process.
  ASSERT_TRUE(eventually([&] { return kill(std::stoi(pid), 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(outcome([&] { current->commit(true); }).substr(0, 22), "TRANSACTION_ROLLEDBACK");
  EXPECT_EQ(value("a"), 100);
  EXPECT_EQ(pool->open_count(), 0u);  // the dead connection is not reused
  current->begin();
  add("a", 1);
  current->commit(true);
  EXPECT_EQ(value("a"), 101);
}

// The server ends the connection while it commits (a deferred trigger
// that ends its own session): the outcome is unknown to the client, and
// the coordinator learns HeuristicHazard.
TEST_P(PostgresConnectionLoss, ConnectionLostInCommitIsAHazard) {
  setup->execute(
      "CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); "
      "RETURN NULL; END $$");
  setup->execute(
      "CREATE CONSTRAINT TRIGGER end_session AFTER UPDATE ON t DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION end_session()");
  make_pool();
  current->begin();
  add("a", 4);
  EXPECT_EQ(outcome([&] { current->commit(true); }), "HeuristicHazard");
  ASSERT_TRUE(eventually([&] { return pool->transaction_count() == 0 && pool->open_count() == 0; }));
  setup->execute("DROP TRIGGER end_session ON t");
  EXPECT_EQ(value("a"), 100);  // as it happens: the server had not committed
  current->begin();
  add("a", 1);
  current->commit(true);
  EXPECT_EQ(value("a"), 101);
}

INSTANTIATE_TEST_SUITE_P(Databases, PostgresConnectionLoss, ::testing::Values(Backend::postgres),
                         backend_name);

// A cancel request racing the return of its connection to the pool: a
// rollback interrupts the servant that holds the connection while the
// servant's lease ends (or while its statement runs, which the cancel then
// stops). The pool never hands an interrupted connection to the next
// transaction, whose work commits untouched by a late cancel.
class PostgresCancel : public ConnectionPoolTest {};

TEST_P(PostgresCancel, CancelRacingTheReturnOfTheConnection) {
  make_pool(1);
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const bool in_statement = round % 2 == 0;
    SCOPED_TRACE(std::to_string(round) + (in_statement ? " in a statement" : " at the lease's end"));
    current->begin();
    CosTransactions::Control_var control = current->suspend();
    CosTransactions::Terminator_var terminator = control->get_terminator();
    Gate joined, go;
    std::string servant;
    std::thread t([&] {
      current->resume(control.in());
      try {
        ConnectionPool::Lease lease = pool->join();
        lease->execute("UPDATE t SET v = v + 1000 WHERE k = 'a'");
        joined.open();
        if (in_statement) {
          lease->execute("SELECT pg_sleep(60)");
        } else {
          go.wait();
        }
        servant = "ok";
      } catch (const DatabaseError& e) {
        servant = e.code();
      } catch (const CORBA::Exception& e) {
        servant = e._name();
      }
      joined.open();
      CosTransactions::Control_var left = current->suspend();
    });
    const bool ready = joined.wait();
    if (in_statement && ready) {
      EXPECT_TRUE(eventually([&] {
        return *setup->execute(
                   "SELECT count(*) FROM pg_stat_activity "
                   "WHERE query = 'SELECT pg_sleep(60)' AND state = 'active'")[0][0] == "1";
      }));
    }
    go.open();
    terminator->rollback();
    t.join();
    EXPECT_TRUE(ready);
    // Stopped by the cancel: 57014, query_canceled.
    EXPECT_EQ(servant, in_statement ? "57014" : "ok");
    ASSERT_TRUE(eventually([&] { return pool->transaction_count() == 0; }));
    EXPECT_LE(pool->open_count(), 1u);
    current->begin();
    add("a", 1);
    add("b", 1);
    current->commit(true);
  }
  EXPECT_EQ(value("a"), 100 + rounds);
  EXPECT_EQ(value("b"), 200 + rounds);
}

INSTANTIATE_TEST_SUITE_P(Databases, PostgresCancel, ::testing::Values(Backend::postgres),
                         backend_name);

}  // namespace
