// ConnectionPools in two-phase mode on real PostgreSQL servers (started by
// the test) under a real two-phase coordinator (the daemon with
// --two-phase): branches prepare and commit or roll back together, a
// branch that wrote nothing votes read-only, a server that cannot prepare
// votes to roll back, a retried commit after its gid is gone tells
// committed from rolled back, and a participant process that dies after
// PREPARE has its branches ended by its recovery scan when it restarts.
// Every case ends with nothing left in pg_prepared_xacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resources/ConnectionPool.h"
#include "resources/PostgresBranches.h"
#include "resources/PostgresConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DatabaseBackends.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/NodeName.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ServiceClient.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using namespace ZV_Resources;
using std::chrono::seconds;

Rows sql(const std::string& conninfo, const std::string& statement,
         const std::vector<Param>& params = {}) {
  PostgresConnection c(conninfo);
  return c.execute(statement, params);
}

std::string count(const std::string& conninfo, const std::string& query) {
  Rows rows = sql(conninfo, query);
  return rows.at(0).at(0).value_or("NULL");
}

// Whether the session's synchronous_commit is the server's own (the test
// clusters run with it off).
constexpr char kSynchronousCommitAsConfigured[] =
    "SELECT setting = reset_val FROM pg_settings WHERE name = 'synchronous_commit'";

std::string prepared(const std::string& conninfo) {
  return count(conninfo, "SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()");
}

// The events of the pools, for the cases that look for one.
struct Events {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(text);
  }
  bool any(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& l : lines) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
};

class PostgresTwoPhase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PostgresCluster::available()) return;
    PostgresCluster::Options o;
    o.max_prepared_transactions = 20;
    s_cluster = new PostgresCluster(o);
  }
  static void TearDownTestSuite() {
    delete s_cluster;
    s_cluster = nullptr;
  }

  void SetUp() override {
    ZV_REQUIRE_POSTGRES();
    ASSERT_TRUE(s_cluster);
    daemon = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--two-phase", "--log", dir.file("decisions"), "--node", unique_node_name("pg-coord"),
        "--endpoint", "giop:tcp:127.0.0.1:" + std::to_string(free_port())});
    client = std::make_unique<ServiceClient>(daemon.get());
    current = client->current();
  }
  void TearDown() override {
    // Nothing of any case stays prepared, in any database of the cluster
    // (it is this test process's own).
    if (s_cluster) {
      EXPECT_EQ(count(s_cluster->conninfo(), "SELECT count(*) FROM pg_prepared_xacts"), "0");
    }
    pools.clear();
    current = CosTransactions::Current::_nil();
    client.reset();
    if (daemon) {
      EXPECT_EQ(daemon->stop(SIGTERM), 0);
    }
  }

  // A new database on `cluster` with the table items, and its conninfo.
  std::string database(PostgresCluster& cluster) {
    const std::string name = "d" + std::to_string(++s_databases);
    sql(cluster.conninfo(), "CREATE DATABASE " + name);
    const std::string info = cluster.conninfo(name);
    sql(info, "CREATE TABLE items (id bigint PRIMARY KEY, "
              "k int, CONSTRAINT once UNIQUE (k) DEFERRABLE INITIALLY DEFERRED)");
    return info;
  }

  // `node`: the node the branches are named for (by default one of its
  // own).
  ConnectionPool& pool(const std::string& conninfo, const std::string& branch,
                       const std::string& node = "") {
    TwoPhaseOptions two;
    two.node = node.empty() ? unique_node_name("pg-app") : node;
    two.epoch = "1";
    two.branch = branch;
    two.orb = CORBA::ORB::_duplicate(client->orb());
    PortableServer::POAManager_var manager = client->root_poa()->the_POAManager();
    two.poa = ConnectionPool::make_branch_poa(client->root_poa(),
                                              ("branches-" + branch + std::to_string(pools.size())).c_str(),
                                              manager.in());
    two.recovery_scan_period = std::chrono::milliseconds(200);
    ConnectionPool::Options o;
    o.size = 2;
    o.two_phase = two;
    o.on_event = [this](const std::string& text) { events.add(text); };
    pools.push_back(std::make_unique<ConnectionPool>(
        [conninfo] { return std::make_unique<PostgresConnection>(conninfo); }, current.in(),
        client->root_poa(), o));
    return *pools.back();
  }


 public:
  // In the current transaction: `statement` on `p`.
  void work(ConnectionPool& p, const std::string& statement, const std::vector<Param>& params = {}) {
    ConnectionPool::Lease lease = p.join();
    lease->execute(statement, params);
  }

 protected:

  static PostgresCluster* s_cluster;
  static int s_databases;
  TempDir dir;
  std::unique_ptr<ServerProcess> daemon;
  std::unique_ptr<ServiceClient> client;
  CosTransactions::Current_var current;
  Events events;
  std::vector<std::unique_ptr<ConnectionPool>> pools;
};

PostgresCluster* PostgresTwoPhase::s_cluster = nullptr;
int PostgresTwoPhase::s_databases = 0;

// What each case does in its transaction, and what must hold after it.
struct Case {
  const char* name;
  std::function<void(PostgresTwoPhase&, ConnectionPool& a, ConnectionPool& b)> work;
  bool commit;              // commit (else roll back)
  const char* outcome;      // of the commit or rollback, as outcome() puts it (a prefix)
  const char* rows_a;       // rows in a's and b's items afterwards
  const char* rows_b;
  const char* event;        // a pool event that must have come ("" for none)
};

TEST_F(PostgresTwoPhase, BranchesOnTwoDatabasesEndTogether) {
  const std::vector<Case> cases = {
      {"both write, commit",
       [](PostgresTwoPhase& t, ConnectionPool& a, ConnectionPool& b) {
         t.work(a, "INSERT INTO items (id) VALUES (1)");
         t.work(b, "INSERT INTO items (id) VALUES (1)");
       },
       true, "ok", "1", "1", ""},
      {"both write, the client rolls back",
       [](PostgresTwoPhase& t, ConnectionPool& a, ConnectionPool& b) {
         t.work(a, "INSERT INTO items (id) VALUES (2)");
         t.work(b, "INSERT INTO items (id) VALUES (2)");
       },
       false, "ok", "1", "1", ""},
      {"b only reads: read-only, a commits",
       [](PostgresTwoPhase& t, ConnectionPool& a, ConnectionPool& b) {
         t.work(a, "INSERT INTO items (id) VALUES (3)");
         t.work(b, "SELECT count(*) FROM items");
       },
       true, "ok", "2", "1", ""},
      {"b's deferred constraint fails at PREPARE: a rolls back too",
       [](PostgresTwoPhase& t, ConnectionPool& a, ConnectionPool& b) {
         t.work(a, "INSERT INTO items (id) VALUES (4)");
         t.work(b, "INSERT INTO items (id, k) VALUES (40, 7), (41, 7)");
       },
       true, "TRANSACTION_ROLLEDBACK", "2", "1", "cannot prepare"},
      {"b used a temporary table, which PREPARE refuses: a rolls back too",
       [](PostgresTwoPhase& t, ConnectionPool& a, ConnectionPool& b) {
         t.work(a, "INSERT INTO items (id) VALUES (5)");
         t.work(b, "CREATE TEMPORARY TABLE scratch (x int)");
         t.work(b, "INSERT INTO items (id) VALUES (50)");
       },
       true, "TRANSACTION_ROLLEDBACK", "2", "1", "temporary objects"},
      {"b's statement failed and the servant went on: b votes to roll back, a rolls back too",
       [](PostgresTwoPhase& t, ConnectionPool& a, ConnectionPool& b) {
         t.work(a, "INSERT INTO items (id) VALUES (5)");
         ConnectionPool::Lease lease = b.join();
         lease->execute("INSERT INTO items (id) VALUES (50)");
         EXPECT_THROW(lease->execute("INSERT INTO items (id) VALUES (50)"), DatabaseError);
       },
       true, "TRANSACTION_ROLLEDBACK", "2", "1", ""},
  };
  const std::string da = database(*s_cluster), db = database(*s_cluster);
  ConnectionPool& a = pool(da, "a");
  ConnectionPool& b = pool(db, "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current->begin();
    c.work(*this, a, b);
    const std::string got = outcome([&] {
      if (c.commit) {
        current->commit(true);
      } else {
        current->rollback();
      }
    });
    EXPECT_EQ(got.substr(0, std::string(c.outcome).size()), c.outcome) << got;
    // The rollback of an unprepared branch may come after the client's
    // call returns; the commit's branches are ended when it returns.
    EXPECT_TRUE(eventually([&] { return a.transaction_count() == 0 && b.transaction_count() == 0; }));
    EXPECT_EQ(count(da, "SELECT count(*) FROM items"), c.rows_a);
    EXPECT_EQ(count(db, "SELECT count(*) FROM items"), c.rows_b);
    EXPECT_EQ(prepared(da), "0");
    EXPECT_EQ(prepared(db), "0");
    if (*c.event) {
      EXPECT_TRUE(events.any(c.event));
    }
  }
  // Every recovery row went with its branch.
  EXPECT_EQ(count(da, "SELECT count(*) FROM zv_ots_branches"), "0");
  EXPECT_EQ(count(db, "SELECT count(*) FROM zv_ots_branches"), "0");
}

TEST_F(PostgresTwoPhase, AServerWithoutPreparedTransactionsVotesToRollBack) {
  PostgresCluster plain;  // max_prepared_transactions = 0
  const std::string da = database(*s_cluster), db = database(plain);
  ConnectionPool& a = pool(da, "a");
  ConnectionPool& b = pool(db, "b");
  // Said at the pool's start already.
  EXPECT_TRUE(events.any("max_prepared_transactions = 0"));
  current->begin();
  work(a, "INSERT INTO items (id) VALUES (1)");
  work(b, "INSERT INTO items (id) VALUES (1)");
  const std::string got = outcome([&] { current->commit(true); });
  EXPECT_EQ(got.substr(0, 22), "TRANSACTION_ROLLEDBACK") << got;
  EXPECT_TRUE(eventually([&] { return a.transaction_count() == 0 && b.transaction_count() == 0; }));
  EXPECT_TRUE(events.any("cannot prepare: the server has max_prepared_transactions = 0"));
  EXPECT_EQ(count(da, "SELECT count(*) FROM items"), "0");
  EXPECT_EQ(count(db, "SELECT count(*) FROM items"), "0");
  EXPECT_EQ(prepared(da), "0");
  EXPECT_EQ(prepared(db), "0");
}

// Two pools named alike (one node, one branch name) on one database, in
// one transaction: their branches would share a gid. The second PREPARE
// finds the gid taken and votes to roll back; the first branch rolls back
// with the transaction, and nothing of either stays.
TEST_F(PostgresTwoPhase, TwoBranchesWithOneGidRollBackTogether) {
  const std::string da = database(*s_cluster);
  const std::string node = unique_node_name("pg-twin");
  ConnectionPool& a = pool(da, "same", node);
  ConnectionPool& b = pool(da, "same", node);
  current->begin();
  work(a, "INSERT INTO items (id) VALUES (1)");
  work(b, "INSERT INTO items (id) VALUES (2)");
  const std::string got = outcome([&] { current->commit(true); });
  EXPECT_EQ(got.substr(0, 22), "TRANSACTION_ROLLEDBACK") << got;
  EXPECT_TRUE(eventually([&] { return a.transaction_count() == 0 && b.transaction_count() == 0; }));
  EXPECT_TRUE(events.any("cannot prepare")) << events.all();
  EXPECT_EQ(count(da, "SELECT count(*) FROM items"), "0");
  EXPECT_TRUE(eventually([&] { return prepared(da) == "0"; }));
  EXPECT_TRUE(eventually([&] { return count(da, "SELECT count(*) FROM zv_ots_branches") == "0"; }));
}

// A branch that wrote nothing votes read-only. A branch prepared, then its
// gid ended by someone else before the coordinator's commit comes: the
// commit asks pg_xact_status.
TEST_F(PostgresTwoPhase, AReaderVotesReadOnlyAndACommitThatFindsItsGidGoneTellsWhatHappened) {
  struct GoneCase {
    const char* by_hand;  // what ends the prepared branch first
    const char* commit;   // what the resource's commit then says
    const char* rows;
  };
  const std::vector<GoneCase> cases = {
      {"COMMIT PREPARED", "ok", "1"},
      {"ROLLBACK PREPARED", "HeuristicRollback", "1"},
  };
  const std::string da = database(*s_cluster);
  PortableServer::POAManager_var manager = client->root_poa()->the_POAManager();
  PortableServer::POA_var poa =
      ConnectionPool::make_branch_poa(client->root_poa(), "by-hand", manager.in());
  TwoPhaseOptions two;
  two.node = unique_node_name("pg-app");
  two.epoch = "1";
  two.branch = "h";
  two.orb = CORBA::ORB::_duplicate(client->orb());
  two.poa = poa;
  auto branches = std::make_shared<PostgresBranches>(
      [da] { return std::make_unique<PostgresConnection>(da); }, two,
      [this](const std::string& text) { events.add(text); });
  branches->start();
  CORBA::Object_var obj = client->orb()->resolve_initial_references("TransactionFactory");
  CosTransactions::TransactionFactory_var factory = narrow<CosTransactions::TransactionFactory>(obj.in());
  int id = 0;
  {
    // A branch that only read votes read-only, and prepares nothing.
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    std::optional<BranchName> name = BranchName::make(1, "reader", two.node, two.epoch, two.branch);
    ASSERT_TRUE(name);
    auto connection = std::make_shared<PostgresConnection>(da);
    std::string ended;
    ZV_CORBA::CountedPtr<LocalTransactionResource> resource = ZV_CORBA::adopt(
        new LocalTransactionResource(branches->transaction(connection, *name),
                                     [&](Outcome o) { ended = o == Outcome::committed ? "committed" : "other"; }));
    ASSERT_TRUE(resource->acquire());
    resource->start(poa.in(), coord.in(), name->gid());
    EXPECT_EQ(count(da, "SELECT count(*) FROM zv_ots_branches"), "1");  // recorded at registration
    // The row's own transaction committed without waiting for its flush;
    // the branch's transaction waits as usual.
    EXPECT_EQ(connection->execute(kSynchronousCommitAsConfigured).at(0).at(0).value_or(""), "t");
    connection->execute("SELECT count(*) FROM items");
    resource->release();
    EXPECT_EQ(resource->prepare(), CosTransactions::VoteReadOnly);
    EXPECT_EQ(ended, "committed");
    EXPECT_EQ(prepared(da), "0");
    EXPECT_EQ(count(da, "SELECT count(*) FROM zv_ots_branches"), "0");
    CosTransactions::Terminator_var term = control->get_terminator();
    outcome([&] { term->rollback(); });
  }
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.by_hand);
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    std::optional<BranchName> name =
        BranchName::make(1, "gone-" + std::to_string(++id), two.node, two.epoch, two.branch);
    ASSERT_TRUE(name);
    auto connection = std::make_shared<PostgresConnection>(da);
    bool ended = false;
    ZV_CORBA::CountedPtr<LocalTransactionResource> resource = ZV_CORBA::adopt(
        new LocalTransactionResource(branches->transaction(connection, *name),
                                     [&](Outcome) { ended = true; }));
    ASSERT_TRUE(resource->acquire());
    resource->start(poa.in(), coord.in(), name->gid());
    connection->execute("INSERT INTO items (id) VALUES ($1)", {std::int64_t{id}});
    resource->release();
    EXPECT_EQ(resource->prepare(), CosTransactions::VoteCommit);
    EXPECT_EQ(prepared(da), "1");
    PostgresConnection admin(da);
    admin.execute(std::string(c.by_hand) + " " + admin.quote_literal(name->gid()));
    EXPECT_EQ(outcome([&] { resource->commit(); }), c.commit);
    // Asked again, it says the same.
    EXPECT_EQ(outcome([&] { resource->commit(); }), c.commit);
    resource->forget();
    EXPECT_TRUE(ended);
    EXPECT_EQ(count(da, "SELECT count(*) FROM items"), c.rows);
    EXPECT_EQ(prepared(da), "0");
    // The coordinator's own transaction is simply rolled back (the
    // resource is over; what it answers does not matter here).
    CosTransactions::Terminator_var term = control->get_terminator();
    outcome([&] { term->rollback(); });
  }
  EXPECT_TRUE(events.any("was rolled back before its commit came"));
}

// What the branches rely on in PostgreSQL's answers: PREPARE TRANSACTION of
// a transaction that had failed is no error but a rollback, with the
// command tag ROLLBACK; a healthy one answers PREPARE TRANSACTION, also
// after other statements in the same round trip; a failing statement stops
// those after it in the round trip, PREPARE included.
TEST_F(PostgresTwoPhase, PrepareTransactionAnswersWithACommandTagThatTellsWhetherItPrepared) {
  const std::string da = database(*s_cluster);
  PostgresConnection c(da);
  c.begin();
  c.execute("INSERT INTO items (id) VALUES (1)");
  EXPECT_THROW(c.execute("INSERT INTO items (id) VALUES (1)"), DatabaseError);
  EXPECT_EQ(c.execute_script("PREPARE TRANSACTION 'zv_failed'"), "ROLLBACK");
  EXPECT_TRUE(c.usable());  // the transaction is over
  EXPECT_EQ(prepared(da), "0");

  c.begin();
  c.execute("INSERT INTO items (id) VALUES (2)");
  EXPECT_EQ(c.execute_script("SELECT 1; PREPARE TRANSACTION 'zv_healthy'"), "PREPARE TRANSACTION");
  EXPECT_EQ(prepared(da), "1");
  c.execute("COMMIT PREPARED 'zv_healthy'");

  c.begin();
  c.execute("INSERT INTO items (id) VALUES (3)");
  try {
    c.execute_script("INSERT INTO items (id) VALUES (2); PREPARE TRANSACTION 'zv_stopped'");
    ADD_FAILURE() << "the duplicate row was taken";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), "23505");
    EXPECT_EQ(e.kind(), DatabaseError::Kind::refused);
  }
  EXPECT_EQ(prepared(da), "0");
  c.rollback();
  EXPECT_EQ(count(da, "SELECT count(*) FROM items"), "1");

  // A script and BEGIN in one round trip: the script's own transaction is
  // committed, the one begun stays open.
  c.begin_after("BEGIN; SET LOCAL synchronous_commit TO off; INSERT INTO items (id) VALUES (4); COMMIT");
  EXPECT_EQ(c.execute(kSynchronousCommitAsConfigured).at(0).at(0).value_or(""), "t");
  c.execute("INSERT INTO items (id) VALUES (5)");
  c.rollback();
  EXPECT_EQ(count(da, "SELECT count(*) FROM items"), "2");
  EXPECT_THROW(c.begin_after("INSERT INTO items (id) VALUES (4)"), DatabaseError);
}

// The participant process dies once both its branches are prepared, at
// the prepare of a third resource of its own: the transaction rolls back,
// and the coordinator's rollbacks cannot reach the branches. Restarted, its
// recovery scan ends both branches as the coordinator decided.
// (Death at that resource's commit is not a case here: the coordinator's
// commits of the two branches go out at the same moment, and one still on
// its way when the process dies ends, at the coordinator, as a hazard whose
// transaction later answers replay_completion with StatusRolledBack.)
TEST_F(PostgresTwoPhase, AParticipantKilledAfterPrepareHasItsBranchesEndedWhenItRestarts) {
  struct KillCase {
    const char* die_at;
    const char* rows;  // in each database at the end
    bool all_left;     // both branches certainly still prepared after the death
  };
  const std::vector<KillCase> cases = {{"prepare", "0", true}};
  const std::string node = unique_node_name("pg-participant");
  int run = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.die_at);
    const std::string da = database(*s_cluster), db = database(*s_cluster);
    const int port = free_port();
    auto args = [&](const std::string& epoch) {
      return std::vector<std::string>{"--factory", daemon->corbaloc(), "--port",
                                      std::to_string(port), "--node", node, "--epoch", epoch,
                                      "--a", da, "--b", db};
    };
    const std::string first_out = dir.file("first-" + std::to_string(++run) + ".txt");
    {
      std::vector<std::string> first = args("1");
      first.insert(first.end(), {"--work", "5", "--die-at", c.die_at});
      ChildProcess participant(program_path("pg_participant"), first, first_out);
      auto ready = participant.read_line(seconds(30));
      ASSERT_TRUE(ready && *ready == "ready") << read_file(first_out);
      EXPECT_EQ(participant.wait(seconds(60)), 3) << read_file(first_out);
    }
    if (c.all_left) {
      EXPECT_EQ(prepared(da), "1");
      EXPECT_EQ(prepared(db), "1");
    }
    const std::string second_out = dir.file("second-" + std::to_string(run) + ".txt");
    ChildProcess participant(program_path("pg_participant"), args("2"), second_out);
    auto ready = participant.read_line(seconds(30));
    ASSERT_TRUE(ready && *ready == "ready") << read_file(second_out);
    EXPECT_TRUE(eventually([&] { return prepared(da) == "0" && prepared(db) == "0"; }, seconds(60)))
        << read_file(second_out);
    EXPECT_EQ(count(da, "SELECT count(*) FROM items"), c.rows) << read_file(second_out);
    EXPECT_EQ(count(db, "SELECT count(*) FROM items"), c.rows) << read_file(second_out);
    participant.close_stdin();
    EXPECT_EQ(participant.wait(seconds(30)), 0) << read_file(second_out);
    // No recovery row of the first run stays behind.
    EXPECT_TRUE(eventually([&] {
      return count(da, "SELECT count(*) FROM zv_ots_branches") == "0" &&
             count(db, "SELECT count(*) FROM zv_ots_branches") == "0";
    }));
  }
}

}  // namespace
