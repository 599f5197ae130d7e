// The propagation example of the README, run as a user would: the daemon,
// account_server and account_client, each a process of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

class AccountExample : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
    // The balances go to an SQLite file of the test's own.
    server = std::make_unique<ChildProcess>(
        program_path("account_server"),
        std::vector<std::string>{"--sqlite", dir.file("accounts.db")}, dir.file("server.txt"));
    auto line = server->read_line(seconds(20));
    ASSERT_TRUE(line && line->rfind("account: ", 0) == 0) << read_file(dir.file("server.txt"));
    account = line->substr(9);
  }
  void TearDown() override {
    if (server) {
      server->signal(SIGTERM);
      EXPECT_EQ(server->wait(seconds(20)), 0);
    }
  }

  // Runs the client with `args` after the factory and the account; returns
  // its exit status and output.
  std::pair<int, std::string> client(std::vector<std::string> args) {
    args.insert(args.begin(), {service->corbaloc(), account});
    ChildProcess c(program_path("account_client"), args);
    std::string out;
    while (auto line = c.read_line(seconds(30))) out += *line + "\n";
    return {c.wait(seconds(30)).value_or(-1), out};
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> service;
  std::unique_ptr<ChildProcess> server;
  std::string account;
};

// The client's own requests for a transaction with one request to the
// server, from omniORB's invocation trace: besides its deposit, create,
// get_txcontext (for the deposit's context) and commit. The Control is its
// own Coordinator and Terminator, and its type is known, so nothing asks for
// them and no _is_a goes to it. The factory's corbaloc costs an _is_a and a
// forwarded create once per process. (The server adds register_resource,
// the service commit_one_phase: five round trips per transaction.)
TEST_F(AccountExample, TheClientAsksOnlyForWhatItNeeds) {
  setenv("ORBtraceInvocations", "1", 1);
  const std::string trace = dir.file("client-trace.txt");
  ChildProcess c(program_path("account_client"),
                 std::vector<std::string>{service->corbaloc(), account, "3", "commit"}, trace);
  unsetenv("ORBtraceInvocations");
  while (c.read_line(seconds(30))) {
  }
  ASSERT_EQ(c.wait(seconds(30)), 0) << read_file(trace);
  std::vector<std::string> remote;
  std::istringstream lines(read_file(trace));
  const std::regex invoke("Invoke '([A-Za-z_]+)' on remote");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, invoke)) remote.push_back(m[1]);
  }
  EXPECT_EQ(remote, (std::vector<std::string>{"_is_a", "create", "create", "deposit",
                                              "get_txcontext", "commit"}))
      << read_file(trace);
  ASSERT_TRUE(server->read_line(seconds(20)));
}

TEST_F(AccountExample, ClientsEndDrivesTheServersResource) {
  EXPECT_EQ(client({"10", "commit"}), std::make_pair(0, std::string("committed\n")));
  auto done = server->read_line(seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->substr(0, 23), "committed deposit of 10");
  EXPECT_EQ(client({"balance"}), std::make_pair(0, std::string("balance 10\n")));

  EXPECT_EQ(client({"5", "rollback"}), std::make_pair(0, std::string("rolled back\n")));
  done = server->read_line(seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->substr(0, 24), "rolled back deposit of 5");

  EXPECT_EQ(client({"7", "timeout"}),
            std::make_pair(1, std::string("the transaction was rolled back\n")));
  done = server->read_line(seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->substr(0, 24), "rolled back deposit of 7");
  EXPECT_EQ(client({"balance"}), std::make_pair(0, std::string("balance 10\n")));
  EXPECT_TRUE(service->events().wait_for(207, seconds(5)));
}

}  // namespace
