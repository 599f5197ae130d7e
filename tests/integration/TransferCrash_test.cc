// A transfer between two account servers, each with its account in a
// PostgreSQL database of its own, under the daemon's two-phase commit,
// while a process, a database or a connection fails at each moment of the
// commit: the coordinator killed after the PREPAREs, after its decision,
// after one COMMIT PREPARED; an account server killed after its PREPARE
// (before its vote arrived) and after its vote; its database stopped with
// "-m immediate" between prepare and commit; the answer to its COMMIT
// PREPARED lost on the wire; an administrator's ROLLBACK PREPARED of its
// branch. Everything is real: the daemon, the account servers and the
// client are processes of the build, the databases two clusters that the
// test starts; whoever died is started again on the same port, log and
// database. Each row checks what the client was told, both balances, and
// that no branch is left prepared on either database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "resources/PostgresConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CuttingProxy.h"
#include "tests/support/DatabaseBackends.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/HttpClient.h"
#include "tests/support/NodeName.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

constexpr int kCrashed = ZV_OTS_Vesk_CrashPoint::kExitStatus;
// What account_client says of a commit that got no answer, and of one
// whose participant could not confirm its outcome.
const char kUnanswered[] = "no answer to the commit (";
const char kNotKnownYet[] = "heuristic outcome: some participant's outcome is not known yet\n";

std::string sql_value(const std::string& conninfo, const std::string& statement) {
  ZV_Resources::PostgresConnection c(conninfo);
  return c.execute(statement).at(0).at(0).value_or("NULL");
}

void sql(const std::string& conninfo, const std::string& statement) {
  ZV_Resources::PostgresConnection c(conninfo);
  c.execute(statement);
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The environment a child starts with: `name` set to `value` while the
// child is made, when `value` is not empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name), m_set(!value.empty()) {
    if (m_set) setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_set) unsetenv(m_name);
  }

 private:
  const char* m_name;
  bool m_set;
};

// One account server with one account, on a fixed endpoint, restartable.
struct AccountServer {
  std::string account;   // its account's name
  std::string conninfo;  // what the server is given (maybe the proxy)
  std::string direct;    // the database itself, for the test's checks
  std::string log, node, endpoint, err;
  std::unique_ptr<ChildProcess> process;
  std::string ior;

  // Starts it, with a crash point and a pause point (platform/base/CrashPoint.h)
  // armed when not empty; returns whether it printed its account.
  bool start(const std::string& crash = "", const std::string& pause = "") {
    launch(crash, pause);
    return ready();
  }
  // start() in two halves, for a start that is held at a pause point.
  void launch(const std::string& crash = "", const std::string& pause = "") {
    ScopedEnv c("ZV_OTS_VESK_CRASH_POINT", crash);
    ScopedEnv p("ZV_OTS_VESK_PAUSE_POINT", pause);
    process = std::make_unique<ChildProcess>(
        program_path("account_server"),
        std::vector<std::string>{"--postgres", conninfo, "--account", account, "--two-phase",
                                 "--log", log, "--node", node, "--endpoint", endpoint,
                                 "--recovery-scan", "200"},
        err);
  }
  bool ready() {
    const std::optional<std::string> line = process->read_line(seconds(30));
    ior = line && line->rfind("account: ", 0) == 0 ? line->substr(9) : "";
    return !ior.empty();
  }
  std::string balance() const {
    return sql_value(direct, "SELECT balance FROM accounts WHERE name = '" + account + "'");
  }
  std::string prepared() const {
    return sql_value(direct, "SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()");
  }
};

class TransferCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PostgresCluster::available()) return;
    PostgresCluster::Options o;
    o.max_prepared_transactions = 10;
    s_one = new PostgresCluster(o);
    s_two = new PostgresCluster(o);
  }
  static void TearDownTestSuite() {
    delete s_one;
    delete s_two;
    s_one = s_two = nullptr;
  }

  void SetUp() override {
    ZV_REQUIRE_POSTGRES();
    new_bank();
  }

  void TearDown() override {
    close_bank();
    if (daemon) {
      EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->stderr_text();
    }
    daemon.reset();
  }

  // Stops both account servers, which must end cleanly.
  void close_bank() {
    for (AccountServer* s : {&a, &b}) {
      if (!s->process) continue;
      s->process->signal(SIGTERM);
      EXPECT_EQ(s->process->wait(seconds(20)), 0) << read_file(s->err);
      s->process.reset();
    }
  }

  // A new database on `cluster` for account `name`, and its server.
  AccountServer server(const std::string& name, PostgresCluster& cluster) {
    const std::string db = "t" + std::to_string(++s_databases) + name;
    sql(cluster.conninfo(), "CREATE DATABASE " + db);
    AccountServer s;
    s.account = name;
    s.conninfo = s.direct = cluster.conninfo(db);
    s.log = dir.file(db + "-log");
    s.node = unique_node_name("bank-" + name);
    s.endpoint = "giop:tcp:127.0.0.1:" + std::to_string(free_port());
    s.err = dir.file(name + ".err");
    return s;
  }

  void start_daemon(const std::string& crash = "") {
    ScopedEnv c("ZV_OTS_VESK_CRASH_POINT", crash);
    daemon.reset();
    daemon.emplace(std::vector<std::string>{"--two-phase", "--log", dir.file("coordinator-log"),
                                            "--node", coordinator_node, "--endpoint",
                                            "giop:tcp:127.0.0.1:" + std::to_string(coordinator_port),
                                            "--http", "127.0.0.1:0"});
  }

  // Both servers up (b with its points armed) and 10 in account a.
  void open_bank(const std::string& b_crash = "", const std::string& b_pause = "") {
    ASSERT_TRUE(a.start()) << read_file(a.err);
    ASSERT_TRUE(b.start(b_crash, b_pause)) << read_file(b.err);
    sql(a.direct, "UPDATE accounts SET balance = 10 WHERE name = 'a'");
  }

  // account_client transferring 4 from a to b and committing, started.
  std::unique_ptr<ChildProcess> start_transfer() {
    return std::make_unique<ChildProcess>(
        program_path("account_client"),
        std::vector<std::string>{daemon->corbaloc(), "transfer", a.ior, b.ior, "4", "commit"},
        dir.file("client.err"));
  }
  // What it printed and its exit status.
  std::pair<int, std::string> told(ChildProcess& client) {
    std::string out;
    while (auto line = client.read_line(seconds(60))) out += *line + "\n";
    return {client.wait(seconds(30)).value_or(-1), out};
  }

  // ZV_OTS_VESK_PAUSE_POINT's value for the point `name`, in a folder of
  // its own (its files say reached and go).
  std::string pause_at(const std::string& name) {
    pause_dir = dir.file("pause-" + std::to_string(++pauses));
    mkdir(pause_dir.c_str(), 0700);
    return name + ":" + pause_dir;
  }
  // Waits until the pause point `name` is reached in a child.
  bool paused_at(const std::string& name) {
    return eventually([&] { return exists(pause_dir + "/" + name + ".reached"); }, seconds(30));
  }
  void go_on(const std::string& name) { std::ofstream(pause_dir + "/" + name + ".go") << "go\n"; }

  // A new bank's transfer, with b's database stopped immediately while b
  // waits before its COMMIT PREPARED: b cannot say that its branch
  // committed, so the client hears that its outcome is not known yet. The
  // database stays down.
  void commit_with_b_database_down() {
    new_bank();
    open_bank("", pause_at("branch_before_commit"));
    auto client = start_transfer();
    ASSERT_TRUE(paused_at("branch_before_commit"));
    s_two->stop_immediately();
    go_on("branch_before_commit");
    EXPECT_EQ(told(*client), std::make_pair(1, std::string(kNotKnownYet)));
  }
  // Two new databases, one per cluster, and their (not yet started)
  // servers.
  void new_bank() {
    a = server("a", *s_one);
    b = server("b", *s_two);
  }
  // expect_settled() for a transfer of 4 out of a's 10 that committed, or
  // that did not.
  void expect_transferred(bool committed) {
    if (committed) {
      expect_settled("6", "4");
    } else {
      expect_settled("10", "0");
    }
  }

  // Waits until both balances are `balance_a` and `balance_b` and nothing
  // is prepared on either database; says what it saw last.
  void expect_settled(const std::string& balance_a, const std::string& balance_b) {
    std::string seen;
    const bool settled = eventually(
        [&] {
          seen = a.balance() + "/" + b.balance() + " prepared " + a.prepared() + "/" +
                 b.prepared();
          return seen == balance_a + "/" + balance_b + " prepared 0/0";
        },
        seconds(60), std::chrono::milliseconds(100));
    EXPECT_TRUE(settled) << "balances a/b and branches prepared: " << seen << "\na:\n"
                         << read_file(a.err) << "b:\n"
                         << read_file(b.err) << "coordinator:\n"
                         << (daemon ? daemon->stderr_text() : "");
  }

  static PostgresCluster* s_one;
  static PostgresCluster* s_two;
  static int s_databases;

  TempDir dir;
  const std::string coordinator_node = unique_node_name("coordinator");
  const int coordinator_port = free_port();
  std::optional<ServerProcess> daemon;
  AccountServer a, b;
  std::string pause_dir;
  int pauses = 0;
};

PostgresCluster* TransferCrash::s_one = nullptr;
PostgresCluster* TransferCrash::s_two = nullptr;
int TransferCrash::s_databases = 0;


// The coordinator dies: with its decision not yet durable the transfer
// rolls back (presumed abort, which each server's recovery learns from
// the restarted coordinator); once it is durable, the restarted
// coordinator finishes the commit. The client cannot know which.
TEST_F(TransferCrash, TheCoordinatorKilledAtEachPointOfTheCommit) {
  const struct {
    const char* point;
    bool committed;
  } rows[] = {
      {"after_prepare:2", false},  // both PREPAREs done, no decision
      {"decision_durable", true},  // the decision forced, no COMMIT PREPARED sent
      {"after_commit:1", true},    // one COMMIT PREPARED done
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.point);
    new_bank();
    start_daemon(row.point);
    open_bank();
    auto client = start_transfer();
    const auto said = told(*client);
    EXPECT_EQ(said.first, 1);
    EXPECT_EQ(said.second.rfind(kUnanswered, 0), 0u) << said.second;
    EXPECT_EQ(daemon->process().wait(seconds(20)), kCrashed);
    start_daemon();
    expect_transferred(row.committed);
    TearDown();
  }
}

// An account server dies. After its PREPARE and before its vote reached
// the coordinator: the transfer rolls back, and the restarted server's
// recovery rolls its prepared branch back. After voting, at the commit:
// the coordinator cannot tell the client that b has its outcome (a
// hazard), and its commit reaches the restarted server.
TEST_F(TransferCrash, AnAccountServerKilledBeforeItsVoteArrivedAndAfterItVoted) {
  const struct {
    const char* point;
    const char* told;
    int status;
    bool committed;
  } rows[] = {
      {"branch_after_prepare", "the transaction was rolled back\n", 1, false},
      {"branch_before_commit", kNotKnownYet, 1, true},
      {"branch_after_commit", kNotKnownYet, 1, true},
  };
  start_daemon();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.point);
    new_bank();
    open_bank(row.point);
    auto client = start_transfer();
    EXPECT_EQ(told(*client), std::make_pair(row.status, std::string(row.told)));
    EXPECT_EQ(b.process->wait(seconds(20)), kCrashed) << read_file(b.err);
    ASSERT_TRUE(b.start()) << read_file(b.err);
    expect_transferred(row.committed);
    close_bank();
  }
}

// b's database fails while b's branch is prepared and the decision is to
// commit: stopped with "-m immediate" (the commit finds no database, the
// client hears that b's outcome is not known yet, and the commit gets
// through once the database is back), or the answer to COMMIT PREPARED lost on
// the wire (the retry finds the gid gone and the transaction committed).
TEST_F(TransferCrash, TheDatabaseStoppedOrTheConnectionLostAtCommitPrepared) {
  start_daemon();
  {
    SCOPED_TRACE("postgres -m immediate");
    commit_with_b_database_down();
    s_two->start();
    expect_settled("6", "4");
    close_bank();
  }
  {
    SCOPED_TRACE("postgres -m immediate, then b killed before it is back");
    commit_with_b_database_down();
    // The coordinator has heard b's answer and asks nothing more: b alone
    // knows that its branch must commit, and must still know it after a
    // restart.
    b.process->kill();
    b.process.reset();
    s_two->start();
    // Its service is back before the objects of its branches are: what it
    // is told of them meanwhile must not end the decision.
    b.launch("", pause_at("account_before_branches"));
    ASSERT_TRUE(paused_at("account_before_branches"));
    std::this_thread::sleep_for(seconds(3));
    go_on("account_before_branches");
    ASSERT_TRUE(b.ready()) << read_file(b.err);
    expect_settled("6", "4");
    close_bank();
  }
  {
    SCOPED_TRACE("COMMIT PREPARED's answer lost");
    CuttingProxy proxy(s_two->socket_path());
    new_bank();
    b.conninfo = "host=127.0.0.1 port=" + std::to_string(proxy.port()) + " user=postgres dbname=" +
                 sql_value(b.direct, "SELECT current_database()") + " connect_timeout=10";
    open_bank();
    proxy.cut_after("COMMIT PREPARED");
    auto client = start_transfer();
    EXPECT_EQ(told(*client), std::make_pair(0, std::string("committed\n")));
    expect_settled("6", "4");
    EXPECT_EQ(proxy.cuts(), 1);
    close_bank();
  }
}

// An administrator rolls b's prepared branch back by hand before the
// coordinator's commit reaches it: a committed, b rolled back. The client
// is told, the daemon reports an event and counts it, and its watch shows
// the heuristic until an operator clears it.
TEST_F(TransferCrash, AnAdministratorsRollbackPreparedIsReportedAsAHeuristic) {
  start_daemon();
  open_bank("", pause_at("branch_before_commit"));
  auto client = start_transfer();
  ASSERT_TRUE(paused_at("branch_before_commit"));
  const std::string gid = sql_value(b.direct, "SELECT gid FROM pg_prepared_xacts WHERE database = current_database()");
  sql(b.direct, "ROLLBACK PREPARED '" + gid + "'");
  go_on("branch_before_commit");
  EXPECT_EQ(told(*client),
            std::make_pair(1, std::string("heuristic outcome: some participants committed, "
                                          "some rolled back\n")));
  expect_settled("6", "0");
  // 222: a participant's HeuristicRollback after the decision to commit.
  EXPECT_TRUE(daemon->events().wait_for(222, seconds(20))) << read_file(daemon->events().path());
  const HttpTarget http = HttpTarget::parse(daemon->http());
  const std::string metrics = http_request(http, "/metrics").body;
  EXPECT_NE(metrics.find("ots_vesk_heuristics_not_cleared 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("ots_vesk_heuristic_reports_total 1"), std::string::npos) << metrics;
}

}  // namespace
