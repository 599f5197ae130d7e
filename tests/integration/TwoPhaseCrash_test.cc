// The two-phase coordinator dying at each point of a completion, and a
// participant process dying after its vote: the real daemon, killed by a
// crash point (platform/base/CrashPoint.h) and started again on the same port and
// log, and real participants across IIOP. Each row checks what every
// participant was told and in which order, what the client got, and that
// nothing is left in doubt: after the restart every prepared participant
// ends with one outcome, the decision's if one was durable, else a rollback
// that it learns by asking its recovery coordinator (presumed abort); and
// the log, once the daemon stopped cleanly, holds no transaction without
// an end record.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FaultProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/Gate.h"
#include "tests/support/NodeName.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WordPattern.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::seconds;

constexpr int kKilled = 128 + SIGKILL;

// A participant in the test's process that may be out of reach: while
// `away`, every call fails with TRANSIENT and is not recorded, as a
// participant whose process is down never sees it.
class Participant : public TestResource {
 public:
  using TestResource::TestResource;
  std::atomic<bool> away{false};

  CosTransactions::Vote prepare() override {
    reach();
    return TestResource::prepare();
  }
  void rollback() override {
    reach();
    TestResource::rollback();
  }
  void commit() override {
    reach();
    TestResource::commit();
  }
  void commit_one_phase() override {
    reach();
    TestResource::commit_one_phase();
  }
  void forget() override {
    reach();
    TestResource::forget();
  }

 private:
  void reach() {
    if (away) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
};

class TwoPhaseCrashFixture : public ServiceFixture {
 protected:
  // The daemon's options: two-phase commit on the fixed `port`, and
  // segments of one batch each, so that the log rolls and removes segments
  // all along.
  std::vector<std::string> args(int port) {
    return {"--two-phase", "--log", log_dir, "--node", unique_node_name("node-a"),
            "--endpoint", "giop:tcp:127.0.0.1:" + std::to_string(port),
            "--set", "plugins:ots_vesk:log_segment_bytes=1"};
  }
  // Starts the daemon with the crash point `point` armed.
  void start_crashing(int port, const char* point) {
    setenv("ZV_OTS_VESK_CRASH_POINT", point, 1);
    start_service(args(port));
    unsetenv("ZV_OTS_VESK_CRASH_POINT");
  }
  // The last line of what ots-vesk-log lists of the log, which no daemon
  // holds.
  std::string listed() {
    ChildProcess tool(program_path("ots-vesk-log"), {"list", log_dir}, dir.file("tool.err"));
    std::string last;
    while (auto line = tool.read_line(seconds(10))) last = *line;
    EXPECT_EQ(tool.wait(seconds(10)), 0) << read_file(dir.file("tool.err"));
    return last;
  }
  // A new participant NAME, active in the test's ORB.
  CosTransactions::Resource_ptr participant(const std::string& name, Participant** servant) {
    PortableServer::Servant_var<Participant> p = new Participant(log(), name);
    *servant = p.in();
    CORBA::Object_var obj = client().activate(p.in());
    servants.push_back(p);
    return CosTransactions::Resource::_narrow(obj.in());
  }
  // What `name` was told and did, in order (the log's entries "NAME.x").
  Calls calls_of(const std::string& name) {
    Calls out;
    const std::string prefix = name + ".";
    for (const std::string& c : log().calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    }
    return out;
  }
  // The calls r1, r2 and r3 got, in order.
  Calls calls_of_transaction() {
    Calls out;
    for (const std::string& c : log().calls()) {
      if (c.size() > 3 && c[0] == 'r' && c[2] == '.') out.push_back(c);
    }
    return out;
  }
  // Acts as a participant that recovers: asks `rc` where its transaction
  // stands, notes the answer ("NAME.asks: Status..."), and rolls back by
  // itself when told StatusRolledBack ("NAME.rolls back"). Returns the
  // answer's name. A call that finds the connection to the daemon's earlier
  // run dead is made again, a few times, as such a participant would.
  std::string ask(const std::string& name, CosTransactions::RecoveryCoordinator_ptr rc,
                  CosTransactions::Resource_ptr self) {
    CosTransactions::Status status = CosTransactions::StatusUnknown;
    for (int attempt = 1;; ++attempt) {
      try {
        status = rc->replay_completion(self);
        break;
      } catch (const CORBA::COMM_FAILURE&) {
        if (attempt == 3) throw;
      } catch (const CORBA::TRANSIENT&) {
        if (attempt == 3) throw;
      }
    }
    const std::string answer = status_name(status);
    log().add(name + ".asks: " + answer);
    if (answer == "StatusRolledBack") log().add(name + ".rolls back");
    return answer;
  }
  bool exists(const std::string& name) {
    struct stat st;
    return ::stat((log_dir + "/" + name).c_str(), &st) == 0;
  }

  TempDir dir;
  const std::string log_dir = dir.file("decisions");
  std::vector<PortableServer::Servant_var<Participant>> servants;
};

// What r3 does after its vote.
enum class Away {
  kNever,
  kAfterItsVote,          // out of reach until after the restart
  kUntilAnotherCommits,   // out of reach until another transaction committed
};

struct CrashRow {
  const char* name;
  const char* point;  // armed in the first run
  // r1 and r2 vote only once r3 has its prepare; r3 votes only once the
  // daemon is gone (its vote never arrives).
  bool hold_prepare;
  Away r3_away;
  const char* client;  // what commit(true) got; "*" for any minor code
  bool decided;        // the log holds the decision to commit
  int without_end;     // transactions the log holds without an end after the crash
  // The participants still in doubt are out of reach when the daemon comes
  // back, and ask their recovery coordinators before they take an outcome.
  // (Without a decision asking is the only way to learn one.)
  bool ask;
  // What each participant was told and did, in order, at the end.
  std::vector<std::pair<std::string, Calls>> calls;
};

// The client of a coordinator that died under its commit call.
constexpr const char* kCoordinatorDied = "COMM_FAILURE * COMPLETED_MAYBE";
const Calls kAskedRolledBack = {"prepare", "asks: StatusRolledBack", "rolls back"};
const Calls kAskedCommitted = {"prepare", "asks: StatusCommitted", "commit"};
const Calls kCommitted = {"prepare", "commit"};
const Calls kCommittedTwice = {"prepare", "commit", "commit"};

const CrashRow kRows[] = {
    // Nobody was asked anything: there is nothing to re-drive, and the
    // participants learn that it rolled back.
    {"BeforeAnyPrepare", "before_prepare", false, Away::kNever, kCoordinatorDied, false, 0, true,
     {{"r1", {"asks: StatusRolledBack", "rolls back"}},
      {"r2", {"asks: StatusRolledBack", "rolls back"}},
      {"r3", {"asks: StatusRolledBack", "rolls back"}}}},
    {"AfterSomePrepares", "after_prepare:2", true, Away::kNever, kCoordinatorDied, false, 0, true,
     {{"r1", kAskedRolledBack}, {"r2", kAskedRolledBack}, {"r3", kAskedRolledBack}}},
    {"AfterEveryPrepareBeforeTheDecision", "before_decision", false, Away::kNever,
     kCoordinatorDied, false, 0, true,
     {{"r1", kAskedRolledBack}, {"r2", kAskedRolledBack}, {"r3", kAskedRolledBack}}},
    // Half the decision's record on disk: a torn end, dropped at the start.
    {"InTheDecisionsWrite", "log_mid_write", false, Away::kNever, kCoordinatorDied, false, 0, true,
     {{"r1", kAskedRolledBack}, {"r2", kAskedRolledBack}, {"r3", kAskedRolledBack}}},
    // Written, not yet synced: a process that dies keeps what it wrote, so
    // the restart finds the decision and commits.
    {"DecisionWrittenNotSynced", "log_after_write_before_sync", false, Away::kNever,
     kCoordinatorDied, true, 1, true,
     {{"r1", kAskedCommitted}, {"r2", kAskedCommitted}, {"r3", kAskedCommitted}}},
    {"DecisionSyncedNotAcknowledged", "log_after_sync_before_ack", false, Away::kNever,
     kCoordinatorDied, true, 1, false,
     {{"r1", kCommitted}, {"r2", kCommitted}, {"r3", kCommitted}}},
    // The restart commits every participant without being asked...
    {"DecisionDurableNoCommitSent", "decision_durable", false, Away::kNever, kCoordinatorDied,
     true, 1, false, {{"r1", kCommitted}, {"r2", kCommitted}, {"r3", kCommitted}}},
    // ... and a participant that asks first learns the logged decision.
    {"DecisionDurableParticipantsAsk", "decision_durable", false, Away::kNever, kCoordinatorDied,
     true, 1, true, {{"r1", kAskedCommitted}, {"r2", kAskedCommitted}, {"r3", kAskedCommitted}}},
    // r1 and r2 committed, r3 went away after its vote: the log cannot tell
    // who had the decision, so the restart sends it to all three.
    {"AfterSomeCommits", "after_commit:2", false, Away::kAfterItsVote, kCoordinatorDied, true, 1,
     true, {{"r1", kCommittedTwice}, {"r2", kCommittedTwice}, {"r3", kAskedCommitted}}},
    {"AfterEveryCommitBeforeTheEndRecord", "before_end_record", false, Away::kNever,
     kCoordinatorDied, true, 1, false,
     {{"r1", kCommittedTwice}, {"r2", kCommittedTwice}, {"r3", kCommittedTwice}}},
    // r3 is away for the commit: the client hears that an outcome is not
    // known, and the daemon goes on sending it. Meanwhile b commits in full.
    // r3 asks, comes back and commits; the end record lets the log remove
    // the segments of both transactions at once, and the daemon dies after
    // deleting the first: nothing of b, ended already, comes back.
    {"InTheRemovalOfLogSegments", "log_mid_segment_removal", false, Away::kUntilAnotherCommits,
     "HeuristicHazard", true, 0, false,
     {{"r1", kCommitted}, {"r2", kCommitted}, {"r3", kAskedCommitted}, {"b1", kCommitted},
      {"b2", kCommitted}}},
};

void PrintTo(const CrashRow& r, std::ostream* os) { *os << r.name; }

class TwoPhaseCrash : public TwoPhaseCrashFixture, public ::testing::WithParamInterface<CrashRow> {
};

TEST_P(TwoPhaseCrash, EveryParticipantEndsWithTheDurableOutcome) {
  const CrashRow& row = GetParam();
  const int port = free_port();
  start_crashing(port, row.point);

  // A transaction never completed, beside the one that dies: its
  // participant later learns that it rolled back.
  CosTransactions::Control_var other = factory()->create(0);
  Participant* u1 = nullptr;
  CosTransactions::Resource_var u1_ref = participant("u1", &u1);
  CosTransactions::RecoveryCoordinator_var u1_rc =
      other->get_coordinator()->register_resource(u1_ref.in());

  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  const std::vector<std::string> names = {"r1", "r2", "r3"};
  std::vector<Participant*> rs;
  std::vector<CosTransactions::Resource_var> refs;
  std::vector<CosTransactions::RecoveryCoordinator_var> rcs;
  for (const std::string& name : names) {
    Participant* p = nullptr;
    refs.emplace_back(participant(name, &p));
    rs.push_back(p);
    rcs.emplace_back(coord->register_resource(refs.back().in()));
  }
  // Opened once the daemon is gone; shared with the participants' hooks,
  // which may run until the test's ORB goes.
  auto gone = std::make_shared<Gate>();
  CallLog* calls = &log();
  if (row.hold_prepare) {
    for (int i = 0; i < 2; ++i) {
      rs[i]->hook = [calls](const std::string& op) {
        if (op == "prepare") calls->wait_for("r3.prepare", seconds(20));
      };
    }
    rs[2]->hook = [gone](const std::string& op) {
      if (op == "prepare") gone->wait(seconds(30));
    };
  } else if (row.r3_away != Away::kNever) {
    Participant* r3 = rs[2];
    r3->hook = [r3](const std::string& op) {
      if (op == "prepare") r3->away = true;
    };
  }

  CosTransactions::Terminator_var term = control->get_terminator();
  const std::string got = outcome([&] { term->commit(true); });
  EXPECT_TRUE(matches(row.client, got)) << got;
  if (row.r3_away == Away::kUntilAnotherCommits) {
    CosTransactions::Control_var b = factory()->create(0);
    CosTransactions::Coordinator_var b_coord = b->get_coordinator();
    std::vector<CosTransactions::RecoveryCoordinator_var> b_rcs;
    for (const char* name : {"b1", "b2"}) {
      Participant* p = nullptr;
      CosTransactions::Resource_var ref = participant(name, &p);
      b_rcs.emplace_back(b_coord->register_resource(ref.in()));
    }
    EXPECT_EQ(outcome([&] { b->get_terminator()->commit(true); }), "ok");
    // Once the transaction is gone its recovery coordinator answers from
    // the log: the decision stands.
    ASSERT_TRUE(eventually([&] {
      return outcome([&] { coord->get_status(); }).rfind("OBJECT_NOT_EXIST", 0) == 0;
    }));
    EXPECT_EQ(ask("r3", rcs[2].in(), refs[2].in()), "StatusCommitted");
    rs[2]->away = false;
  }
  EXPECT_EQ(server().process().wait(seconds(60)), ZV_OTS_Vesk_CrashPoint::kExitStatus);
  gone->open();
  EXPECT_EQ(listed(), std::to_string(row.without_end) +
                          (row.without_end == 1 ? " transaction" : " transactions") +
                          " without an end record");
  if (std::string(row.point) == "log_mid_segment_removal") {
    // Cut short: the oldest segment deleted, the next one not yet.
    EXPECT_FALSE(exists("segment-000001.log"));
    EXPECT_TRUE(exists("segment-000002.log"));
  }
  // No commit went out before every prepare had returned.
  {
    const Calls before = calls_of_transaction();
    std::size_t last_prepare = 0, first_commit = before.size();
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i].find(".prepare") != std::string::npos) last_prepare = i;
      if (before[i].find(".commit") != std::string::npos) first_commit = std::min(first_commit, i);
    }
    EXPECT_LE(last_prepare, first_commit);
  }

  // In doubt: a participant of the dead transaction that heard no outcome.
  std::vector<std::size_t> in_doubt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Calls c = calls_of(names[i]);
    if (std::count(c.begin(), c.end(), "commit") + std::count(c.begin(), c.end(), "rollback") == 0) {
      in_doubt.push_back(i);
    }
  }
  const bool ask_first = row.ask || !row.decided;
  if (ask_first) {
    for (std::size_t i : in_doubt) rs[i]->away = true;
  }
  start_service(args(port));
  EXPECT_EQ(ask("u1", u1_rc.in(), u1_ref.in()), "StatusRolledBack");
  if (ask_first) {
    for (std::size_t i : in_doubt) {
      EXPECT_EQ(ask(names[i], rcs[i].in(), refs[i].in()),
                row.decided ? "StatusCommitted" : "StatusRolledBack");
      rs[i]->away = false;
    }
  }
  for (const auto& [name, expected] : row.calls) {
    EXPECT_TRUE(eventually([&, n = name, size = expected.size()] {
      return calls_of(n).size() >= size;
    })) << name;
  }
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed(), "0 transactions without an end record");

  for (const auto& [name, expected] : row.calls) {
    const Calls c = calls_of(name);
    EXPECT_EQ(c, expected) << name;
    const bool committed = std::count(c.begin(), c.end(), "commit") > 0;
    const bool rolled_back = std::count(c.begin(), c.end(), "rollback") +
                                 std::count(c.begin(), c.end(), "rolls back") >
                             0;
    EXPECT_FALSE(committed && rolled_back) << name;
    // Committed where a decision was durable, rolled back only where none
    // was.
    EXPECT_EQ(committed, row.decided) << name;
    EXPECT_EQ(rolled_back, !row.decided) << name;
  }
  EXPECT_EQ(calls_of("u1"), (Calls{"asks: StatusRolledBack", "rolls back"}));
}

INSTANTIATE_TEST_SUITE_P(Table, TwoPhaseCrash, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A participant process killed in the commit, after it voted, and started
// again at the same address with the same object id: the daemon keeps
// sending the commit until the new process takes it, then ends the
// decision.
class TwoPhaseCrashOfAParticipant : public TwoPhaseCrashFixture {};

TEST_F(TwoPhaseCrashOfAParticipant, KilledAfterItsVoteItGetsTheCommitWhenItIsBack) {
  start_service(args(free_port()));
  const std::vector<std::string> at = {
      "--endpoint", "giop:tcp:127.0.0.1:" + std::to_string(free_port()), "--persistent"};
  std::vector<std::string> dying = at;
  dying.insert(dying.end(), {"--die-in", "commit"});
  FaultProcess first("fault_participant", dying, dir);
  const std::string ior = first.expect("resource: ");
  first.expect("ready");

  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  Participant* t1 = nullptr;
  CosTransactions::Resource_var t1_ref = participant("t1", &t1);
  CosTransactions::RecoveryCoordinator_var t1_rc = coord->register_resource(t1_ref.in());
  CORBA::Object_var obj = client().resolve(ior);
  CosTransactions::Resource_var p_ref = CosTransactions::Resource::_narrow(obj.in());
  CosTransactions::RecoveryCoordinator_var p_rc = coord->register_resource(p_ref.in());
  // The commit the daemon sent again a few times did not reach p.r: its
  // outcome is not known yet.
  EXPECT_EQ(outcome([&] { control->get_terminator()->commit(true); }), "HeuristicHazard");
  EXPECT_EQ(first.calls(), (Calls{"p.r.prepare", "p.r.commit"}));
  EXPECT_EQ(first.process().wait(seconds(20)), kKilled);

  FaultProcess second("fault_participant", at, dir);
  EXPECT_EQ(second.expect("resource: "), ior);  // the same reference
  second.expect("ready");
  second.expect("call: p.r.commit");
  EXPECT_EQ(calls_of("t1"), kCommitted);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(listed(), "0 transactions without an end record");
  EXPECT_EQ(second.calls(), (Calls{"p.r.commit"}));
  EXPECT_EQ(second.process().wait(seconds(20)), 0);
}

}  // namespace
