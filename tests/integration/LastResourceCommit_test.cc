// One transaction over an SQLite file (a pool in last-resource mode: it
// cannot prepare, and is committed last) and a PostgreSQL database (a pool
// in two-phase mode), in an application process of its own
// (tests/programs/lr_participant), under the real two-phase daemon. Each
// row lets the commit run, or kills the coordinator or the application at a
// crash point (platform/base/CrashPoint.h) and starts it again on the same
// port (and log): the coordinator after the record that the decision is
// the SQLite commit's outcome (both roll back) or after that commit (both
// commit), the application inside the SQLite commit, before or after it
// (the coordinator's commit_one_phase gets no answer and it asks the
// restarted application for the outcome). Two more rows have the
// PostgreSQL side only read (SQLite's commit alone decides) or fail its
// PREPARE (SQLite is never told to commit). Every row ends with both
// databases holding the one outcome, nothing in pg_prepared_xacts, no
// outcome row kept and nothing without an end in the coordinator's log.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "resources/PostgresConnection.h"
#include "resources/SqliteConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DatabaseBackends.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/NodeName.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using namespace ZV_Resources;
using std::chrono::seconds;

std::string pg_value(const std::string& conninfo, const std::string& query) {
  PostgresConnection c(conninfo);
  return c.execute(query).at(0).at(0).value_or("NULL");
}

std::string sqlite_value(const std::string& path, const std::string& query) {
  SqliteConnection c(path);
  return c.execute(query).at(0).at(0).value_or("NULL");
}

// Runs `make` with the crash point `point` armed in the environment of the
// processes it starts ("" for none).
template <class F>
auto with_crash_point(const std::string& point, F make) {
  if (!point.empty()) setenv("ZV_OTS_VESK_CRASH_POINT", point.c_str(), 1);
  auto made = make();
  unsetenv("ZV_OTS_VESK_CRASH_POINT");
  return made;
}

struct Row {
  const char* name;
  const char* pg_work;              // what the transaction does in PostgreSQL
  const char* coordinator_dies_at;  // "" for never
  const char* application_dies_at;  // "" for never
  const char* commit;               // what the commit said, when nobody died
  const char* rows;                 // in each database at the end (SQLite's, PostgreSQL's)
};

const Row kRows[] = {
    {"BothCommit", "insert", "", "", "commit: ok", "11"},
    // The PostgreSQL branch votes read-only: SQLite's commit alone decides.
    {"PostgresOnlyReads", "read", "", "", "commit: ok", "10"},
    // Its PREPARE fails: SQLite is never told to commit.
    {"PostgresCannotPrepare", "fail", "", "",
     "commit: TRANSACTION_ROLLEDBACK (0x5a560a01, COMPLETED_YES)", "00"},
    {"CoordinatorDiesAfterTheLastRecord", "insert", "after_last_record", "", "", "00"},
    {"CoordinatorDiesAfterTheLastCommit", "insert", "after_last_commit", "", "", "11"},
    {"ApplicationDiesBeforeTheLastCommit", "insert", "", "last_before_commit", "", "00"},
    {"ApplicationDiesAfterTheLastCommit", "insert", "", "last_after_commit", "", "11"},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class LastResourceCommit : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    if (!PostgresCluster::available()) return;
    PostgresCluster::Options o;
    o.max_prepared_transactions = 10;
    s_cluster = new PostgresCluster(o);
  }
  static void TearDownTestSuite() {
    delete s_cluster;
    s_cluster = nullptr;
  }
  void SetUp() override {
    ZV_REQUIRE_POSTGRES();
    ASSERT_TRUE(s_cluster);
    const std::string name = "d" + std::to_string(++s_databases);
    PostgresConnection(s_cluster->conninfo()).execute("CREATE DATABASE " + name);
    pg = s_cluster->conninfo(name);
    PostgresConnection(pg).execute(
        "CREATE TABLE items (id bigint PRIMARY KEY, "
        "k int, CONSTRAINT once UNIQUE (k) DEFERRABLE INITIALLY DEFERRED)");
  }

  std::unique_ptr<ServerProcess> coordinator() {
    return std::make_unique<ServerProcess>(std::vector<std::string>{
        "--two-phase", "--log", dir.file("decisions"), "--node", coordinator_node, "--endpoint",
        "giop:tcp:127.0.0.1:" + std::to_string(coordinator_port)});
  }
  std::unique_ptr<ChildProcess> application(const std::string& epoch, const char* pg_work,
                                            const std::string& out) {
    std::vector<std::string> args{"--factory", "corbaloc::127.0.0.1:" +
                                                   std::to_string(coordinator_port) +
                                                   "/TransactionFactory",
                                  "--port", std::to_string(application_port), "--node",
                                  application_node, "--epoch", epoch, "--sqlite", sqlite, "--pg",
                                  pg};
    if (pg_work) args.insert(args.end(), {"--work", "7", "--pg-work", pg_work});
    auto p = std::make_unique<ChildProcess>(program_path("lr_participant"), args, out);
    auto ready = p->read_line(seconds(30));
    EXPECT_TRUE(ready && *ready == "ready") << read_file(out);
    return p;
  }

  // The last line of what ots-vesk-log lists of the log, which no daemon
  // holds.
  std::string listed() {
    ChildProcess tool(program_path("ots-vesk-log"), {"list", dir.file("decisions")},
                      dir.file("tool.err"));
    std::string last;
    while (auto line = tool.read_line(seconds(10))) last = *line;
    EXPECT_EQ(tool.wait(seconds(10)), 0) << read_file(dir.file("tool.err"));
    return last;
  }

  static PostgresCluster* s_cluster;
  static int s_databases;
  TempDir dir;
  std::string pg;
  const std::string sqlite = dir.file("app.db");
  const int coordinator_port = free_port();
  const int application_port = free_port();
  const std::string coordinator_node = unique_node_name("lr-coord");
  const std::string application_node = unique_node_name("lr-app");
};

PostgresCluster* LastResourceCommit::s_cluster = nullptr;
int LastResourceCommit::s_databases = 0;

TEST_P(LastResourceCommit, BothDatabasesEndWithOneOutcome) {
  const Row& row = GetParam();
  const bool coordinator_dies = *row.coordinator_dies_at != '\0';
  const bool application_dies = *row.application_dies_at != '\0';
  std::unique_ptr<ServerProcess> daemon =
      with_crash_point(row.coordinator_dies_at, [&] { return coordinator(); });
  const std::string first_out = dir.file("first.txt");
  std::unique_ptr<ChildProcess> app =
      with_crash_point(row.application_dies_at, [&] { return application("1", row.pg_work, first_out); });
  auto said = app->read_line(seconds(60));
  if (application_dies) {
    // It dies inside the SQLite commit: nothing more is printed.
    EXPECT_EQ(app->wait(seconds(60)), ZV_OTS_Vesk_CrashPoint::kExitStatus) << read_file(first_out);
    app.reset();
    // A prepared branch was left by the process that died.
    EXPECT_EQ(pg_value(pg, "SELECT count(*) FROM pg_prepared_xacts"), "1");
    app = application("2", nullptr, dir.file("second.txt"));
  } else if (coordinator_dies) {
    ASSERT_TRUE(said) << read_file(first_out);
    EXPECT_NE(*said, "commit: ok");
    EXPECT_EQ(daemon->process().wait(seconds(60)), ZV_OTS_Vesk_CrashPoint::kExitStatus)
        << daemon->stderr_text();
    EXPECT_EQ(pg_value(pg, "SELECT count(*) FROM pg_prepared_xacts"), "1");
    // The record that the decision is the SQLite commit's outcome, alone
    // or superseded by the decision to commit: one transaction to finish.
    EXPECT_EQ(listed(), "1 transaction without an end record");
    daemon = coordinator();
  } else {
    ASSERT_TRUE(said) << read_file(first_out);
    EXPECT_EQ(*said, row.commit);
  }
  // Once the coordinator has the outcome, the branch ends with it and the
  // kept outcome is forgotten.
  EXPECT_TRUE(eventually(
      [&] {
        return pg_value(pg, "SELECT count(*) FROM pg_prepared_xacts") == "0" &&
               sqlite_value(sqlite, "SELECT count(*) FROM zv_ots_outcomes") == "0";
      },
      seconds(60)))
      << daemon->stderr_text();
  EXPECT_EQ(sqlite_value(sqlite, "SELECT count(*) FROM items"), std::string(1, row.rows[0]));
  EXPECT_EQ(pg_value(pg, "SELECT count(*) FROM items"), std::string(1, row.rows[1]));
  EXPECT_EQ(pg_value(pg, "SELECT count(*) FROM zv_ots_branches"), "0");
  app->close_stdin();
  EXPECT_EQ(app->wait(seconds(30)), 0);
  EXPECT_EQ(daemon->stop(SIGTERM), 0);
  EXPECT_EQ(listed(), "0 transactions without an end record");
}

INSTANTIATE_TEST_SUITE_P(Table, LastResourceCommit, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
