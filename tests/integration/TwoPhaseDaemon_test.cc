// The daemon with two-phase commit: a transaction of several resources of
// the test's process commits all or none, its decision is recorded and
// ended in the daemon's decision log, and the log has one owner.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/FreePort.h"
#include "tests/support/NodeName.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::seconds;


class TwoPhaseDaemon : public ServiceFixture {
 protected:
  void SetUp() override { start_service(args(free_port())); }
  std::vector<std::string> args(int port) {
    return {"--two-phase", "--log", log_dir, "--node", node,
            "--endpoint", "giop:tcp:127.0.0.1:" + std::to_string(port)};
  }
  // What ots-vesk-log lists of the log once the daemon has let it go.
  std::vector<std::string> listed() {
    ChildProcess tool(program_path("ots-vesk-log"), {"list", log_dir}, dir.file("tool.err"));
    std::vector<std::string> lines;
    while (auto line = tool.read_line(seconds(10))) lines.push_back(*line);
    EXPECT_EQ(tool.wait(seconds(10)), 0);
    return lines;
  }
  // Registers resources r1 .. rN; `servants` gets them.
  void enlist(CosTransactions::Coordinator_ptr coord, int n, std::vector<TestResource*>& servants) {
    for (int i = 1; i <= n; ++i) {
      TestResource* servant = nullptr;
      CosTransactions::Resource_var r = resource("r" + std::to_string(i), &servant);
      servants.push_back(servant);
      CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
    }
  }

  TempDir dir;
  const std::string log_dir = dir.file("decisions");
  const std::string node = unique_node_name("node-a");
};

// Every prepare comes before any commit.
void expect_two_phases(const Calls& calls, int n) {
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(2 * n));
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(calls[i].find(".prepare"), std::string::npos) << calls[i];
    EXPECT_NE(calls[n + i].find(".commit"), std::string::npos) << calls[n + i];
  }
  Calls sorted = calls;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < n; ++i) {
    const std::string r = "r" + std::to_string(i + 1);
    EXPECT_EQ(sorted[2 * i], r + ".commit");
    EXPECT_EQ(sorted[2 * i + 1], r + ".prepare");
  }
}

TEST_F(TwoPhaseDaemon, CommitsEveryResourceAndEndsItsDecision) {
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  std::vector<TestResource*> servants;
  enlist(coord.in(), 3, servants);
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), "ok");
  expect_two_phases(log().calls(), 3);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  // The decision was recorded and ended: nothing is left to re-drive.
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
}

TEST_F(TwoPhaseDaemon, OneRollbackVoteRollsTheOthersBack) {
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  std::vector<TestResource*> servants;
  enlist(coord.in(), 2, servants);
  servants[1]->vote = CosTransactions::VoteRollback;
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }),
            "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES");
  Calls calls = log().calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"r1.prepare", "r1.rollback", "r2.prepare"}));
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
}

// Many clients at once: their decisions share the log's flushes, every
// transaction commits all its resources, and the log ends every decision.
TEST_F(TwoPhaseDaemon, ManyClientsCommitTogether) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<CosTransactions::Resource_var> resources;
  for (int i = 0; i < 2 * kThreads; ++i) resources.push_back(resource("c" + std::to_string(i)));
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        try {
          CosTransactions::Control_var control = factory()->create(30);
          CosTransactions::Coordinator_var coord = control->get_coordinator();
          for (int k = 0; k < 2; ++k) {
            CosTransactions::RecoveryCoordinator_var rc =
                coord->register_resource(resources[2 * t + k].in());
          }
          control->get_terminator()->commit(true);
          ++committed;
        } catch (const CORBA::Exception&) {
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(committed.load(), kThreads * kEach);
  const Calls calls = log().calls();
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kEach * 4));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find(".commit") != std::string::npos; }),
            kThreads * kEach * 2);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
}

// The daemon dies once a decision is durable, before any commit went out:
// the client hears of a failure, the resources are prepared and wait, and
// the restarted daemon commits both and ends the decision, without being
// asked.
class TwoPhaseDaemonRestart : public TwoPhaseDaemon {
 protected:
  void SetUp() override {}
};

TEST_F(TwoPhaseDaemonRestart, ADurableDecisionIsCommittedAfterARestart) {
  const int port = free_port();
  setenv("ZV_OTS_VESK_CRASH_POINT", "decision_durable", 1);
  start_service(args(port));
  unsetenv("ZV_OTS_VESK_CRASH_POINT");
  // A transaction that will never complete, beside the one that dies.
  CosTransactions::Control_var other = factory()->create(0);
  TestResource* other_servant = nullptr;
  CosTransactions::Resource_var r3 = resource("r3", &other_servant);
  CosTransactions::RecoveryCoordinator_var rc_other =
      other->get_coordinator()->register_resource(r3.in());

  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  TestResource* s1 = nullptr;
  TestResource* s2 = nullptr;
  CosTransactions::Resource_var r1 = resource("r1", &s1);
  CosTransactions::Resource_var r2 = resource("r2", &s2);
  CosTransactions::RecoveryCoordinator_var rc1 = coord->register_resource(r1.in());
  CosTransactions::RecoveryCoordinator_var rc2 = coord->register_resource(r2.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_NE(outcome([&] { term->commit(true); }), "ok");
  EXPECT_EQ(server().process().wait(seconds(20)), 86);  // the crash point's status
  Calls calls = log().calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"r1.prepare", "r2.prepare"}));
  EXPECT_EQ(listed().back(), "1 transaction without an end record");

  // r1 cannot take its commit at first: the decision stays undone, and the
  // recovery coordinators it kept answer from the log.
  s1->on_commit = Fault::CommFailure;
  std::atomic<int> r1_committed{0};
  s1->hook = [&](const std::string& op) {
    if (op == "commit" && s1->on_commit == Fault::None) ++r1_committed;
  };
  start_service(args(port));
  auto count = [&](const std::string& call) {
    const Calls now = log().calls();
    return std::count(now.begin(), now.end(), call);
  };
  ASSERT_TRUE(eventually([&] { return count("r1.commit") >= 1 && count("r2.commit") == 1; }));
  EXPECT_EQ(rc1->replay_completion(r1.in()), CosTransactions::StatusCommitted);
  // Presumed abort: a transaction of the dead run with no decision.
  EXPECT_EQ(rc_other->replay_completion(r3.in()), CosTransactions::StatusRolledBack);
  s1->on_commit = Fault::None;
  ASSERT_TRUE(eventually([&] { return r1_committed.load() == 1; }, seconds(20)));
  EXPECT_EQ(count("r2.commit"), 1);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
}

// A participant that cannot take its commit for a while gets it from the
// running daemon, which sends the recorded decision again in the
// background and then ends it: nobody has to restart the daemon for it.
TEST_F(TwoPhaseDaemon, ACommitThatDidNotArriveIsSentAgainWithoutARestart) {
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  std::vector<TestResource*> servants;
  enlist(coord.in(), 2, servants);
  servants[0]->on_commit = Fault::CommFailure;
  std::atomic<int> committed{0};
  servants[0]->hook = [&](const std::string& op) {
    if (op == "commit" && servants[0]->on_commit == Fault::None) ++committed;
  };
  // Known to be decided, not yet known to have reached everyone.
  EXPECT_EQ(outcome([&] { control->get_terminator()->commit(true); }), "HeuristicHazard");
  servants[0]->on_commit = Fault::None;
  ASSERT_TRUE(eventually([&] { return committed.load() == 1; }, seconds(20)));
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
}

// The operator reference's walk-through, as it is written there: the daemon
// killed while a participant cannot take its commit, and restarted.
TEST_F(TwoPhaseDaemonRestart, TheWalkThroughOfTheOperatorReference) {
  const int port = free_port();
  start_service(args(port));
  ChildProcess client(program_path("two_phase_client"),
                      {"corbaloc::127.0.0.1:" + std::to_string(port) + "/TransactionFactory",
                       "--unreachable", "3", "--wait", "60"},
                      dir.file("client.err"));
  std::vector<std::string> said;
  auto read_until = [&](const std::string& line) {
    while (auto next = client.read_line(seconds(30))) {
      said.push_back(*next);
      if (*next == line) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until("commit raised HeuristicHazard"));
  server().process().kill();
  EXPECT_EQ(listed().back(), "1 transaction without an end record");
  start_service(args(port));
  ASSERT_TRUE(read_until("every resource committed"));
  EXPECT_EQ(client.wait(seconds(10)), 0);
  EXPECT_NE(std::find(said.begin(), said.end(), "  r1: commit"), said.end());
  EXPECT_NE(std::find(said.begin(), said.end(), "  r2: commit"), said.end());
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
}

// The log has one owner, and a node name one process: a second daemon on
// the same log, or with the same node name, stops at once with one line
// that says why, and the first goes on.
TEST_F(TwoPhaseDaemon, ASecondDaemonOnTheSameLogOrNodeRefusesToStart) {
  const struct {
    const char* name;
    std::string log;
    std::string node;
    std::string says;
  } cases[] = {
      {"same log and node", log_dir, node, "node " + node + ": another process"},
      {"same node", dir.file("other-log"), node, "node " + node + ": another process"},
      {"same log", log_dir, unique_node_name("node-b"), "decision log " + log_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess second(server_program(),
                        {"--two-phase", "--log", c.log, "--node", c.node, "--endpoint",
                         "giop:tcp:127.0.0.1:" + std::to_string(free_port())},
                        dir.file("second.err"));
    EXPECT_EQ(second.wait(seconds(30)), 1);
    std::string err;
    {
      std::ifstream in(dir.file("second.err"));
      std::getline(in, err);
    }
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // The first still commits.
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  std::vector<TestResource*> servants;
  enlist(coord.in(), 2, servants);
  control->get_terminator()->commit(true);
  expect_two_phases(log().calls(), 2);
}

// A log folder belongs to the node that made it: another node's daemon on
// it stops with one line, and the first node's takes it again.
TEST_F(TwoPhaseDaemonRestart, ALogOfAnotherNodeIsRefused) {
  start_service(args(free_port()));
  EXPECT_EQ(server().stop(SIGTERM), 0);
  const std::string other = unique_node_name("node-b");
  ChildProcess second(server_program(),
                      {"--two-phase", "--log", log_dir, "--node", other, "--endpoint",
                       "giop:tcp:127.0.0.1:" + std::to_string(free_port())},
                      dir.file("second.err"));
  EXPECT_EQ(second.wait(seconds(30)), 1);
  std::string err;
  {
    std::ifstream in(dir.file("second.err"));
    std::getline(in, err);
  }
  EXPECT_NE(err.find("decision log " + log_dir + ": belongs to node \"" + node + "\", not \"" +
                     other + "\""),
            std::string::npos)
      << err;
  start_service(args(free_port()));
}

// The daemon as the subordinate of a superior the test plays: with two
// resources it prepares both and records its vote before it gives it; it
// dies once the vote is durable, and the restarted daemon finishes the vote
// as the superior decides, asked or by a call on the interposed resource's
// old reference, so that nothing stays in doubt.
struct VoteCase {
  const char* name;
  int resources;                      // r1 .. rN, registered with the subordinate
  Fault superior_fault;               // what the superior's replay_completion raises
  CosTransactions::Status answer;     // what it answers without a fault
  bool superior_calls_commit;         // the superior commits through the old reference
  Calls after_restart;                // what r1 and r2 get after the restart, sorted
};

void PrintTo(const VoteCase& c, std::ostream* os) { *os << c.name; }

class TwoPhaseVote : public TwoPhaseDaemon, public ::testing::WithParamInterface<VoteCase> {
 protected:
  void SetUp() override {}
};

TEST_P(TwoPhaseVote, TheRestartedSubordinateFinishesItsRecordedVote) {
  const VoteCase& c = GetParam();
  const int port = free_port();
  setenv("ZV_OTS_VESK_CRASH_POINT", "vote_durable", 1);
  start_service(args(port));
  unsetenv("ZV_OTS_VESK_CRASH_POINT");
  ForeignSuperior superior(client(), std::string("vote-") + c.name, 0);
  superior.recovery().status = CosTransactions::StatusActive;
  superior.recovery().fault = Fault::None;
  CosTransactions::Control_var sub = factory()->recreate(superior.context());
  CosTransactions::Coordinator_var coord = sub->get_coordinator();
  std::vector<TestResource*> servants;
  enlist(coord.in(), c.resources, servants);
  CosTransactions::Resource_var interposed = superior.coordinator().resource();
  // The vote never reaches the superior: the daemon dies once it is on disk.
  EXPECT_NE(outcome([&] { interposed->prepare(); }), "ok");
  EXPECT_EQ(server().process().wait(seconds(20)), 86);
  Calls calls = log().calls();
  std::sort(calls.begin(), calls.end());
  Calls prepared;
  for (int i = 1; i <= c.resources; ++i) prepared.push_back("r" + std::to_string(i) + ".prepare");
  EXPECT_EQ(calls, prepared);
  EXPECT_EQ(listed().back(), "1 transaction without an end record");

  superior.recovery().status = c.answer;
  superior.recovery().fault = c.superior_fault;
  const std::size_t before = log().calls().size();
  start_service(args(port));
  auto after = [&] {
    Calls now = log().calls();
    Calls tail(now.begin() + static_cast<std::ptrdiff_t>(before), now.end());
    std::sort(tail.begin(), tail.end());
    return tail;
  };
  if (c.superior_calls_commit) {
    EXPECT_EQ(interposed->prepare(), CosTransactions::VoteCommit);  // the recorded vote
    EXPECT_EQ(outcome([&] { interposed->commit(); }), "ok");
    EXPECT_EQ(outcome([&] { interposed->commit(); }), "OBJECT_NOT_EXIST 0x0 COMPLETED_NO");
  }
  ASSERT_TRUE(eventually([&] { return after().size() >= c.after_restart.size(); }, seconds(20)));
  EXPECT_EQ(after(), c.after_restart);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed().back(), "0 transactions without an end record");
  EXPECT_EQ(after(), c.after_restart);  // and nothing more
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoPhaseVote,
    ::testing::Values(
        VoteCase{"SuperiorAnswersCommitted", 2, Fault::None, CosTransactions::StatusCommitted,
                 false, {"r1.commit", "r2.commit"}},
        VoteCase{"SuperiorAnswersRolledBack", 2, Fault::None, CosTransactions::StatusRolledBack,
                 false, {"r1.rollback", "r2.rollback"}},
        // Presumed abort at the superior: it knows nothing of it.
        VoteCase{"SuperiorKnowsNoSuchTransaction", 2, Fault::ObjectNotExist,
                 CosTransactions::StatusActive, false, {"r1.rollback", "r2.rollback"}},
        // Still undecided when asked; it decides by calling the resource.
        VoteCase{"SuperiorCommitsThroughTheOldReference", 2, Fault::None,
                 CosTransactions::StatusActive, true, {"r1.commit", "r2.commit"}},
        // A single resource prepared and recorded the same way.
        VoteCase{"OneResourceCommittedAfterTheRestart", 1, Fault::None,
                 CosTransactions::StatusCommitted, false, {"r1.commit"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
