// account_client's transfer: between two accounts of one server (one
// database transaction), and between two account servers, each with its
// accounts in a PostgreSQL database of its own, under the daemon's
// two-phase commit: both balances change or neither does, and no branch
// stays prepared.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resources/PostgresConnection.h"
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
using std::chrono::seconds;

// Opens a connection of its own for each call and returns the count as text, so callers compare
// with "0" or "1". PostgreSQL lists the prepared transactions of the whole cluster in this view,
// so a branch left in any of its databases is counted. "NULL" can never match an expected count.
std::string prepared(const std::string& conninfo) {
  ZV_Resources::PostgresConnection c(conninfo);
  return c.execute("SELECT count(*) FROM pg_prepared_xacts").at(0).at(0).value_or("NULL");
}

// One account server on `cluster`, serving account `name`, with two-phase
// commit; its account's IOR. `node` and `port` given: those (a restart).
struct AccountServer {
  // The parameters `node` and `port` hide the members of the same name, so the argument list reads
  // `this->node` and `this->port`: the parameters may still be empty or 0 when the members already
  // hold the generated values. The log's name comes from `name` alone, so a second server with the
  // same `dir` and `name` gets the first one's log.
  AccountServer(const TempDir& dir, const PostgresCluster& cluster, const std::string& name,
                const std::string& node = "", int port = 0)
      : conninfo(cluster.conninfo()),
        node(node.empty() ? unique_node_name("bank-" + name) : node),
        port(port ? port : free_port()),
        process(program_path("account_server"),
                {"--postgres", conninfo, "--account", name, "--two-phase", "--log",
                 dir.file(name + "-log"), "--node", this->node, "--endpoint",
                 "giop:tcp:127.0.0.1:" + std::to_string(this->port)},
                dir.file(name + ".err")) {
    // Nothing is thrown when the server prints no account line in time: `ior` then stays empty,
    // and the tests must check it before they use it. "account: " is 9 characters long, hence
    // substr(9).
    const std::optional<std::string> line = process.read_line(seconds(30));
    if (line && line->rfind("account: ", 0) == 0) ior = line->substr(9);
  }
  // The exit status is not checked, because the walk-through below also destroys a server that it
  // has killed.
  ~AccountServer() {
    process.signal(SIGTERM);
    process.wait(seconds(20));
  }
  std::string conninfo;
  std::string node;
  int port;
  // Must stay declared after `conninfo`, `node` and `port`: members are initialised in the order
  // of declaration, and the command line is built from those three.
  ChildProcess process;
  std::string ior;
};

// Runs account_client against `service` with `args`; its exit status and
// output.
std::pair<int, std::string> client(const ServerProcess& service, std::vector<std::string> args) {
  args.insert(args.begin(), service.corbaloc());
  ChildProcess c(program_path("account_client"), args);
  std::string out;
  while (auto line = c.read_line(seconds(30))) out += *line + "\n";
  // The status is asked for only after reading has ended, so `out` is complete by then. -1 stands
  // for a client that gave no exit status in time, and no test expects it.
  return std::make_pair(c.wait(seconds(30)).value_or(-1), out);
}

// Puts 10 into `from`, then transfers between the two: what each transfer
// said and the balances after it; `after_each` checks more.
void transfers(const ServerProcess& service, const std::string& from, const std::string& to,
               const std::function<void()>& after_each = [] {}) {
  // The two outputs are joined, `from` first, so one string comparison covers both accounts.
  auto balances = [&] {
    return client(service, {from, "balance"}).second + client(service, {to, "balance"}).second;
  };
  // The table below counts on a balance of exactly 10 in `from` and 0 in `to`, so both accounts
  // must be new. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(client(service, {from, "10", "commit"}), std::make_pair(0, std::string("committed\n")));
  // The rows depend on their order, as each `after` continues from the row before: 4 of the 10
  // moves and gives 6 and 4, the next three rows change nothing, and the last moves the remaining
  // 6 and gives 0 and 10.
  const struct {
    const char* amount;
    const char* how;
    std::pair<int, std::string> said;
    std::string after;
  } cases[] = {
      {"4", "commit", {0, "committed\n"}, "balance 6\nbalance 4\n"},
      {"3", "rollback", {0, "rolled back\n"}, "balance 6\nbalance 4\n"},
      {"2", "timeout", {1, "the transaction was rolled back\n"}, "balance 6\nbalance 4\n"},
      {"100", "commit",
       {1, "insufficient funds: balance 6\nthe transaction was rolled back\n"},
       "balance 6\nbalance 4\n"},
      {"6", "commit", {0, "committed\n"}, "balance 0\nbalance 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.amount) + " " + c.how);
    EXPECT_EQ(client(service, {"transfer", from, to, c.amount, c.how}), c.said);
    EXPECT_EQ(balances(), c.after);
    // Runs without any waiting, so what it checks must already hold when the client has returned.
    after_each();
  }
  // Status 2 keeps a wrong command line apart from a transfer that was rolled back, which gives 1.
  EXPECT_EQ(client(service, {"transfer", from, to, "1"}).first, 2);  // no ending given
}

TEST(AccountTransfer, BetweenTwoAccountsOfOneServer) {
  TempDir dir;
  ServerProcess service;
  ChildProcess server(program_path("account_server"),
                      {"--sqlite", dir.file("accounts.db"), "--account", "a", "--account", "b"},
                      dir.file("server.txt"));
  std::vector<std::string> accounts;
  // The server prints one line for each --account, and both must be read before the transfers can
  // name the accounts.
  for (int i = 0; i < 2; ++i) {
    auto line = server.read_line(seconds(20));
    ASSERT_TRUE(line && line->rfind("account: ", 0) == 0) << read_file(dir.file("server.txt"));
    accounts.push_back(line->substr(9));
  }
  transfers(service, accounts[0], accounts[1]);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(seconds(20)), 0);
}

TEST(AccountTransfer, BetweenTwoServersMovesTheAmountOrNothing) {
  ZV_REQUIRE_POSTGRES();
  TempDir dir;
  PostgresCluster::Options o;
  // PostgreSQL's default is 0, which refuses PREPARE TRANSACTION, so without this no branch could
  // be prepared.
  o.max_prepared_transactions = 10;
  PostgresCluster one(o), two(o);
  ServerProcess service({"--two-phase", "--log", dir.file("coordinator-log"), "--node",
                         unique_node_name("coordinator"), "--endpoint",
                         "giop:tcp:127.0.0.1:" + std::to_string(free_port())});
  // Declared after the clusters and the daemon, so destroyed before them: each account server is
  // stopped while its database still runs.
  AccountServer a(dir, one, "a"), b(dir, two, "b");
  ASSERT_FALSE(a.ior.empty()) << read_file(dir.file("a.err"));
  ASSERT_FALSE(b.ior.empty()) << read_file(dir.file("b.err"));
  transfers(service, a.ior, b.ior, [&] {
    EXPECT_EQ(prepared(a.conninfo), "0");
    EXPECT_EQ(prepared(b.conninfo), "0");
  });
}

}  // namespace

namespace {

// The README's walk-through across two servers, step by step: b stopped by
// the pause switch just before it commits its branch, killed there, and
// started again; both balances end right and nothing stays prepared.
TEST(AccountTransfer, TheReadmeWalkThroughAcrossTwoServers) {
  ZV_REQUIRE_POSTGRES();
  TempDir dir;
  PostgresCluster::Options o;
  o.max_prepared_transactions = 10;
  PostgresCluster one(o), two(o);
  ServerProcess service({"--two-phase", "--log", dir.file("coordinator-log"), "--node",
                         unique_node_name("coordinator"), "--endpoint",
                         "giop:tcp:127.0.0.1:" + std::to_string(free_port())});
  AccountServer a(dir, one, "a");
  ASSERT_FALSE(a.ior.empty()) << read_file(dir.file("a.err"));
  const std::string pause = dir.file("pause");
  mkdir(pause.c_str(), 0700);
  // A child process takes over the environment at its start, so only b gets the pause switch: the
  // daemon and a are already running, and the variable is removed before the client and the second
  // b start.
  setenv("ZV_OTS_VESK_PAUSE_POINT", ("branch_before_commit:" + pause).c_str(), 1);
  auto b = std::make_unique<AccountServer>(dir, two, "b");
  unsetenv("ZV_OTS_VESK_PAUSE_POINT");
  ASSERT_FALSE(b->ior.empty()) << read_file(dir.file("b.err"));
  // Copied because b.reset() destroys the members. The restarted server needs the same node name
  // and port, besides the same log, to take the place of the killed one.
  const std::string node = b->node;
  const int port = b->port;

  EXPECT_EQ(client(service, {a.ior, "10", "commit"}), std::make_pair(0, std::string("committed\n")));
  // Started directly and not through client(), which would return only when the transfer has
  // ended; the test has to act while the commit is held up.
  ChildProcess transfer(program_path("account_client"),
                        {service.corbaloc(), "transfer", a.ior, b->ior, "4", "commit"});
  // The marker file tells that b has reached the pause. Killing it earlier could hit a branch that
  // is not yet prepared, and the count of 1 below would not hold.
  ASSERT_TRUE(eventually([&] { return std::ifstream(pause + "/branch_before_commit.reached").good(); },
                         seconds(30)));
  EXPECT_EQ(prepared(b->conninfo), "1");
  b->process.kill();
  std::string said;
  while (auto line = transfer.read_line(seconds(60))) said += *line + "\n";
  EXPECT_EQ(said, "heuristic outcome: some participant's outcome is not known yet\n");
  b.reset();
  b = std::make_unique<AccountServer>(dir, two, "b", node, port);
  ASSERT_FALSE(b->ior.empty()) << read_file(dir.file("b.err"));
  // Asked once, without polling: a was never stopped, so its 10 - 4 = 6 must be there already. b's
  // balance and its prepared branch are polled, since they come right only after the restarted
  // server has finished the branch.
  EXPECT_EQ(client(service, {a.ior, "balance"}).second, "balance 6\n");
  EXPECT_TRUE(eventually([&] { return client(service, {b->ior, "balance"}).second == "balance 4\n"; },
                         seconds(30)));
  EXPECT_TRUE(eventually([&] { return prepared(b->conninfo) == "0"; }, seconds(30)));
  EXPECT_EQ(prepared(a.conninfo), "0");
}

}  // namespace
