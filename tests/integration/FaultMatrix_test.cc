// Failures of real processes during completion: a participant killed in
// the middle of a call, a participant whose ORB has gone, a client killed
// with its transaction open, a superior killed under an imported
// transaction. For each case: what every surviving participant was told,
// what the caller got, the final state, the events, and that nothing
// stays live once the service shuts down.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/ots/ContextPropagation.h"
#include "tests/support/Eventually.h"
#include "tests/support/FaultProcess.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WordPattern.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using Events = std::vector<int>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";
constexpr const char* kCommitFailed = "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES";
constexpr int kTickMs = 100;  // the time-out thread's tick, in the daemon and the peer
constexpr int kKilled = 128 + SIGKILL;

const std::vector<std::string> kSettings = {
    "plugins:ots_vesk:transaction_timeout_period=" + std::to_string(kTickMs),
    "plugins:ots_vesk:call_timeout=2000", "plugins:ots_vesk:timed_out_memory_period=1"};

std::string status_of(CosTransactions::Coordinator_ptr coord) {
  std::string status;
  const std::string o = outcome([&] { status = status_name(coord->get_status()); });
  return o == "ok" ? status : o;
}

// The events that tell what happened to transactions: without the
// start-up (204, 206), creation (200), import (205) and shut-down (203).
Events work(const EventFile& file) {
  Events out;
  for (int id : file.ids()) {
    if (id != 200 && id != 203 && id != 204 && id != 205 && id != 206) out.push_back(id);
  }
  return out;
}

// An event's time ("2026-12-22T03:38:55.172Z") in milliseconds.
long long ms_of(const std::string& time) {
  std::tm tm{};
  int ms = 0;
  std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
              &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// Where the failing process is.
enum class Scene {
  Commit,    // fault_participant hosts participants of the test's transaction
  Client,    // fault_participant is the client that created the transaction
  Superior,  // fault_superior is the superior of a transaction the peer imported
};

struct FaultCase {
  const char* name;
  Scene scene;
  const char* die_in;  // the operation inside which fault_participant kills itself
  // The participants registered, in order: "p.r"/"p.s" of the failing
  // process, "t.r"/"t.s" of the test.
  Calls enlist;
  const char* command;  // sent to the failing process first: "shutdown-orb", "prepare", "die"
  const char* action;   // "commit(true)", "commit(false)", "rollback", "die"
  const char* outcome;  // what the caller got ("" when the caller is gone)
  Calls survivors;      // what the surviving participants were told, in order
  Calls victim;         // the calls the failing process received
  Events events;
  const char* failure;  // the resource's exception in an unknown outcome (event 212)
  // The survivor must wait for a decision it cannot learn yet: still there
  // at the end instead of gone.
  bool in_doubt = false;
};

const Calls kUnknown = {"t.s.before_completion", "t.s.after_completion(StatusUnknown)"};
const Calls kRolledBackBefore = {"t.s.before_completion", "t.s.after_completion(StatusRolledBack)"};
const Calls kSubordinateRolledBack = {"b.r.rollback", "b.s1.after_completion(StatusRolledBack)"};

const FaultCase kCases[] = {
    {"DiesInBeforeCompletion", Scene::Commit, "before_completion", {"p.s", "t.s", "t.r"}, "",
     "commit(true)", kCommitFailed, {"t.r.rollback", "t.s.after_completion(StatusRolledBack)"},
     {"p.s.before_completion"}, {103, 104}, ""},
    {"DiesInCommitOnePhaseReported", Scene::Commit, "commit_one_phase", {"p.r", "t.s"}, "",
     "commit(true)", "HeuristicHazard", kUnknown, {"p.r.commit_one_phase"}, {100, 212},
     "COMM_FAILURE"},
    {"DiesInCommitOnePhaseNotReported", Scene::Commit, "commit_one_phase", {"p.r", "t.s"}, "",
     "commit(false)", "COMM_FAILURE * COMPLETED_MAYBE", kUnknown, {"p.r.commit_one_phase"},
     {100, 212}, "COMM_FAILURE"},
    {"DiesInAfterCompletion", Scene::Commit, "after_completion", {"p.s", "t.s", "t.r"}, "",
     "commit(true)", "ok",
     {"t.s.before_completion", "t.r.commit_one_phase", "t.s.after_completion(StatusCommitted)"},
     {"p.s.before_completion", "p.s.after_completion(StatusCommitted)"}, {104}, ""},
    // A resource that the commit never reached (its ORB is gone, its process
    // was killed before): nothing was committed, so the transaction rolls
    // back, and the resource's rollback fails the same way.
    {"OrbDownReported", Scene::Commit, "", {"p.r", "t.s"}, "shutdown-orb", "commit(true)",
     kCommitFailed, kRolledBackBefore, {}, {100, 101}, ""},
    {"OrbDownNotReported", Scene::Commit, "", {"p.r", "t.s"}, "shutdown-orb", "commit(false)",
     kCommitFailed, kRolledBackBefore, {}, {100, 101}, ""},
    {"KilledBeforeTheCommit", Scene::Commit, "", {"p.r", "t.s"}, "die", "commit(true)",
     kCommitFailed, kRolledBackBefore, {}, {100, 101}, ""},
    // Presumed abort: a resource that cannot be told rolls back all the same.
    {"DiesInRollback", Scene::Commit, "rollback", {"p.r", "t.s"}, "", "rollback", "ok",
     {"t.s.after_completion(StatusRolledBack)"}, {"p.r.rollback"}, {202, 101}, ""},
    {"ClientDiesAfterCreate", Scene::Client, "", {}, "", "die", "", {}, {}, {207}, ""},
    {"ClientDiesAfterRegistering", Scene::Client, "", {"p.r", "p.s", "t.s"}, "", "die", "",
     {"t.s.after_completion(StatusRolledBack)"}, {}, {207, 101, 104}, ""},
    {"SuperiorDiesBeforePrepare", Scene::Superior, "", {}, "", "die", "", kSubordinateRolledBack,
     {}, {208, 202}, ""},
    // After its commit vote the subordinate stays prepared: the superior may
    // have committed before it died (event 218, and asking on).
    {"SuperiorDiesAfterPrepare", Scene::Superior, "", {}, "prepare", "die", "VoteCommit",
     {"b.s1.before_completion"}, {}, {218}, "", true},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultMatrix : public ServiceFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Starts the failing process of the row, and the service or the peer;
  // registers the row's participants.
  void SetUp() override {
    const FaultCase& c = GetParam();
    const bool theirs = std::count(c.enlist.begin(), c.enlist.end(), "p.r") > 0;
    if (c.scene == Scene::Superior) {
      peer = std::make_unique<PeerProcess>(client().orb(), kSettings);
      other = std::make_unique<FaultProcess>(
          "fault_superior", std::vector<std::string>{"--tid", "fault-matrix", "--timeout", "1"}, dir);
      const std::string hex = other->expect("context: ");
      std::vector<CORBA::Octet> bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<CORBA::Octet>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      ctx = ZV_OTS::decode_propagation_context(bytes.data(), static_cast<CORBA::ULong>(bytes.size()));
      sub = peer->peer()->import_with_participants(ctx.in(), "b", "None", 1);
      return;
    }
    std::vector<std::string> args;
    for (const std::string& s : kSettings) {
      args.push_back("--set");
      args.push_back(s);
    }
    start_service(args);
    std::vector<std::string> pargs;
    if (*c.die_in) pargs = {"--die-in", c.die_in};
    if (c.scene == Scene::Client) {
      pargs = {"--client", server().ior(), "--timeout", "1"};
      if (theirs) pargs.push_back("--enlist");
    }
    other = std::make_unique<FaultProcess>("fault_participant", pargs, dir);
    CORBA::Object_var r = client().resolve(other->expect("resource: "));
    CORBA::Object_var s = client().resolve(other->expect("synchronization: "));
    their_resource = CosTransactions::Resource::_narrow(r.in());
    if (c.scene == Scene::Client) {
      CORBA::Object_var obj = client().resolve(other->expect("coordinator: "));
      coord = narrow<CosTransactions::Coordinator>(obj.in());
    } else {
      CosTransactions::Control_var control = factory()->create(0);
      coord = control->get_coordinator();
      term = control->get_terminator();
    }
    other->expect("ready");
    for (const std::string& who : c.enlist) {
      if (c.scene == Scene::Client && who[0] == 'p') continue;  // the client's own
      const bool mine = who[0] == 't';
      if (who[2] == 'r') {
        CosTransactions::Resource_var ref =
            mine ? resource(who) : CosTransactions::Resource::_narrow(r.in());
        CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(ref.in());
      } else {
        CosTransactions::Synchronization_var ref =
            mine ? synchronization(who) : CosTransactions::Synchronization::_narrow(s.in());
        coord->register_synchronization(ref.in());
      }
    }
  }

  Calls survivors() { return peer ? peer->calls() : log().calls(); }
  Events events() { return work(peer ? peer->events() : server().events()); }
  bool gone() {
    if (!peer) return status_of(coord.in()) == kGone;
    return !peer->peer()->is_active(ctx->current.otid, true) &&
           !peer->peer()->is_active(ctx->current.otid, false);
  }

  TempDir dir;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<FaultProcess> other;  // the process that fails
  CosTransactions::Coordinator_var coord;
  CosTransactions::Terminator_var term;
  CosTransactions::Resource_var their_resource;
  CosTransactions::PropagationContext_var ctx;
  CosTransactions::Control_var sub;
};

TEST_P(FaultMatrix, SurvivorsCallerStateEvents) {
  const FaultCase& c = GetParam();
  const bool killed_first = std::string(c.command) == "die";
  if (killed_first) {
    other->send(c.command);
    EXPECT_EQ(other->process().wait(seconds(20)), kKilled);
  } else if (*c.command) {
    other->send(c.command);
    const std::string reply = other->expect(c.scene == Scene::Superior ? "vote: " : "orb: ");
    if (c.scene == Scene::Superior) {
      EXPECT_EQ(reply, c.outcome);
    }
  }
  CORBA::String_var name =
      CORBA::is_nil(coord.in()) ? CORBA::string_dup("") : coord->get_transaction_name();
  const std::string action = c.action;
  if (action == "die") {
    other->send("die");
  } else {
    const std::string got = outcome([&] {
      if (action == "rollback") {
        term->rollback();
      } else {
        term->commit(action == "commit(true)");
      }
    });
    EXPECT_TRUE(matches(c.outcome, got)) << got;
    // Done with as soon as the completion has returned.
    EXPECT_EQ(status_of(coord.in()), kGone);
  }

  // The failing process: what it was told before it went.
  EXPECT_EQ(other->calls(), c.victim);
  EXPECT_EQ(other->process().wait(seconds(20)),
            *c.die_in || action == "die" || killed_first ? kKilled : 0);

  if (c.scene == Scene::Client) {
    // The service rolls the transaction back at the first tick after its
    // time-out (1 s), never earlier; a second of slack for a loaded machine.
    ASSERT_TRUE(server().events().wait_for(207, seconds(20)));
    const auto created = server().events().with_id(200).at(0);
    const auto timed_out = server().events().with_id(207).at(0);
    EXPECT_EQ(timed_out["params"][0], created["params"][0]);
    const long long late = ms_of(timed_out["time"]) - ms_of(created["time"]);
    EXPECT_GE(late, 1000);
    EXPECT_LE(late, 1000 + 2 * kTickMs + 1000);
  }
  ASSERT_TRUE(eventually([&] { return survivors().size() >= c.survivors.size(); }));
  EXPECT_TRUE(eventually([&] { return events().size() >= c.events.size(); }));
  EXPECT_EQ(events(), c.events);
  if (c.in_doubt) {
    EXPECT_TRUE(peer->peer()->is_active(ctx->current.otid, false));
    EXPECT_TRUE(peer->peer()->is_active(ctx->current.otid, true));
  } else {
    EXPECT_TRUE(eventually([&] { return gone(); }));
  }
  EXPECT_EQ(survivors(), c.survivors);
  if (c.scene == Scene::Client) {
    // A timed-out transaction answers late clients for the memory period
    // (1 s) before it goes.
    const long long now = std::chrono::duration_cast<milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, ms_of(server().events().with_id(207).at(0)["time"]) + 1000);
  }

  if (*c.failure) {
    // The unknown outcome names the transaction, the resource and what it
    // raised.
    auto e212 = server().events().with_id(212).at(0);
    CORBA::String_var rior = client().orb()->object_to_string(their_resource.in());
    EXPECT_EQ(e212["priority"], 16);
    EXPECT_EQ(e212["params"][0], name.in());
    EXPECT_EQ(e212["params"][1], rior.in());
    const std::string what = e212["params"][2];
    EXPECT_EQ(what.rfind(std::string(c.failure) + " (", 0), 0u) << what;
    auto e100 = server().events().with_id(100).at(0);
    EXPECT_EQ(e100["priority"], 16);
    EXPECT_EQ(e100["message"], "commit request resulted in an exception: " + what);
  }

  // Nothing is left for the shut-down to roll back (no 202) but what waits
  // in doubt, which a service without a log cannot keep past its end; the
  // shut-down is graceful (203).
  if (peer) {
    EXPECT_EQ(peer->stop(), 0);
  } else {
    EXPECT_EQ(server().stop(SIGTERM), 0);
    EXPECT_EQ(log().calls(), c.survivors);
  }
  const EventFile& file = peer ? peer->events() : server().events();
  Events at_the_end = c.events;
  if (c.in_doubt) at_the_end.push_back(202);
  EXPECT_EQ(work(file), at_the_end);
  EXPECT_EQ(file.ids().back(), 203);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
