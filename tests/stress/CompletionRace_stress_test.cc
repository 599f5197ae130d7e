// Completions racing each other and the time-out on the same transactions,
// with the plug-in in this process: for each transaction, four threads call
// commit(true), commit(false), rollback and rollback_only at about the
// moment its time-out fires. Exactly one completion wins, the participants
// hear its outcome once, and every other caller's answer agrees with it.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CallLog.h"
#include "tests/support/EventFile.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/Participants.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using ZV_Config::Value;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kTimedOut = "TRANSACTION_ROLLEDBACK 0x5a560a00 COMPLETED_YES";
constexpr const char* kCommitFailed = "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES";
constexpr const char* kInProgress = "BAD_INV_ORDER 0x5a560a00 COMPLETED_NO";
constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";

constexpr int kTransactions = 40;
// How long a timed-out transaction keeps answering late clients.
constexpr int kMemorySeconds = 2;

enum Role { kCommitReport, kCommitQuiet, kRollback, kRollbackOnly, kRoles };
const char* const kRoleNames[kRoles] = {"commit(true)", "commit(false)", "rollback",
                                        "rollback_only"};

// How a transaction ended.
enum class End { kCommitted, kCommitRolledBack, kRollback, kTimeout };
const char* end_name(End e) {
  switch (e) {
    case End::kCommitted: return "commit";
    case End::kCommitRolledBack: return "commit turned into rollback";
    case End::kRollback: return "rollback";
    case End::kTimeout: return "time-out";
  }
  return "?";
}

// The answers each caller may get, by how the transaction ended. kGone
// from commit or rollback of a timed-out transaction is allowed only once
// its memory may have run out (checked separately).
const std::map<End, std::array<std::set<std::string>, kRoles>>& allowed() {
  static const std::map<End, std::array<std::set<std::string>, kRoles>> table{
      {End::kCommitted,
       {{{"ok", kInProgress, kGone}, {"ok", kInProgress, kGone}, {kInProgress, kGone},
         {"Inactive", kGone}}}},
      // Marked rollback-only before or during before_completion: once the
      // commit has turned into a rollback, a rollback is answered quietly.
      {End::kCommitRolledBack,
       {{{kCommitFailed, kInProgress, kGone}, {kCommitFailed, kInProgress, kGone},
         {"ok", kInProgress, kGone}, {"ok", "Inactive", kGone}}}},
      {End::kRollback,
       {{{kInProgress, kGone}, {kInProgress, kGone}, {"ok"}, {"ok", "Inactive", kGone}}}},
      {End::kTimeout,
       {{{kTimedOut}, {kTimedOut}, {"ok"}, {"ok", "Inactive", kGone}}}},
  };
  return table;
}

// What the participants hear, by how the transaction ended.
std::set<Calls> heard(End e) {
  const Calls rolled_back{"r.rollback", "s.after_completion(StatusRolledBack)"};
  switch (e) {
    case End::kCommitted:
      return {{"s.before_completion", "r.commit_one_phase", "s.after_completion(StatusCommitted)"}};
    case End::kCommitRolledBack:
      return {rolled_back,
              {"s.before_completion", "r.rollback", "s.after_completion(StatusRolledBack)"}};
    default: return {rolled_back};
  }
}

struct Race {
  CallLog log;
  PortableServer::Servant_var<TestResource> r;
  PortableServer::Servant_var<TestSynchronization> s;
  CosTransactions::Control_var control;
  CosTransactions::Coordinator_var coord;
  CosTransactions::Terminator_var term;
  std::string name;
  steady_clock::time_point created;
  steady_clock::time_point moment;  // when the racers set off
  // Written by the racer of each role only, read after the joins.
  std::array<std::string, kRoles> answer;
  std::array<steady_clock::time_point, kRoles> called;
};

std::string describe(Race& race, const char* end) {
  std::ostringstream os;
  os << race.name << " ended by " << end << ", racers set off "
     << std::chrono::duration_cast<milliseconds>(race.moment - race.created).count()
     << " ms after creation; answers:";
  for (int role = 0; role < kRoles; ++role) os << " " << kRoleNames[role] << "=" << race.answer[role];
  os << "; heard:";
  for (const std::string& c : race.log.calls()) os << " " << c;
  return os.str();
}

bool has_after_completion(CallLog& log) {
  for (const std::string& c : log.calls()) {
    if (c.rfind("s.after_completion", 0) == 0) return true;
  }
  return false;
}

TEST(CompletionRace, OneCompletionWinsAndEveryAnswerAgrees) {
  TempDir dir;
  EventFile events(dir.file("events.jsonl"));
  TestOrb::Options options;
  options.init.overrides = {
      {"plugins:ots_vesk:transaction_timeout_period", Value(std::int64_t{1})},
      {"plugins:ots_vesk:timed_out_memory_period", Value(std::int64_t{kMemorySeconds})},
  };
  for (auto& setting : events.settings()) options.init.overrides.push_back(setting);
  TestOrb orb(options);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());

  // A 1 s time-out fires a little after 1 s (up to a tick, and what the
  // machine adds before the worker calls back): a probe transaction, made
  // first, shows when it really fires here.
  CallLog probe_log;
  PortableServer::Servant_var<TestSynchronization> probe = new TestSynchronization(probe_log, "p");
  CORBA::Object_var probe_obj = orb.activate(probe.in());
  CosTransactions::Synchronization_var probe_ref =
      CosTransactions::Synchronization::_narrow(probe_obj.in());
  const auto probe_created = steady_clock::now();
  CosTransactions::Control_var probe_control = factory->create(1);
  CosTransactions::Coordinator_var probe_coord = probe_control->get_coordinator();
  probe_coord->register_synchronization(probe_ref.in());
  std::this_thread::sleep_for(milliseconds(20));

  std::mt19937 rng(20240611);
  std::deque<Race> races(kTransactions);
  std::vector<microseconds> offsets;
  for (Race& race : races) {
    race.r = new TestResource(race.log, "r");
    race.s = new TestSynchronization(race.log, "s");
    // Each completion takes a moment with every participant, so that the
    // other callers arrive in the middle of it.
    race.r->hook = [](const std::string&) { std::this_thread::sleep_for(microseconds(300)); };
    race.s->before_action = [] { std::this_thread::sleep_for(microseconds(300)); };
    CORBA::Object_var r_obj = orb.activate(race.r.in());
    CORBA::Object_var s_obj = orb.activate(race.s.in());
    CosTransactions::Resource_var r_ref = CosTransactions::Resource::_narrow(r_obj.in());
    CosTransactions::Synchronization_var s_ref =
        CosTransactions::Synchronization::_narrow(s_obj.in());

    race.created = steady_clock::now();
    race.control = factory->create(1);
    race.coord = race.control->get_coordinator();
    race.term = race.control->get_terminator();
    CORBA::String_var name = race.coord->get_transaction_name();
    race.name = name.in();
    CosTransactions::RecoveryCoordinator_var rc = race.coord->register_resource(r_ref.in());
    race.coord->register_synchronization(s_ref.in());
    // Set off a little before or after the time-out, so that each side
    // wins sometimes.
    offsets.push_back(microseconds(static_cast<int>(rng() % 16000) - 8000));
    // Spread the due times over many ticks, so that the transactions'
    // time-outs do not all fall due at once.
    std::this_thread::sleep_for(milliseconds(8));
  }

  Gate measured;
  std::vector<std::thread> racers;
  for (Race& race : races) {
    for (int role = 0; role < kRoles; ++role) {
      // rollback_only spreads wider: arriving early it turns the commit into
      // a rollback, late it finds registration closed.
      const auto jitter = microseconds(rng() % (role == kRollbackOnly ? 2000 : 600));
      racers.emplace_back([&race, &measured, role, jitter] {
        if (!measured.wait()) return;
        std::this_thread::sleep_until(race.moment + jitter);
        race.called[role] = steady_clock::now();
        race.answer[role] = outcome([&] {
          switch (role) {
            case kCommitReport: race.term->commit(true); break;
            case kCommitQuiet: race.term->commit(false); break;
            case kRollback: race.term->rollback(); break;
            default: race.coord->rollback_only(); break;
          }
        });
      });
    }
  }
  const bool probed = probe_log.wait_for("p.after_completion(StatusRolledBack)", seconds(20));
  const auto fires_after = steady_clock::now() - probe_created;
  for (std::size_t i = 0; i < races.size(); ++i) {
    races[i].moment = races[i].created + fires_after + offsets[i];
  }
  measured.open();
  for (std::thread& t : racers) t.join();
  ASSERT_TRUE(probed);

  // The time-out's completion may still be calling the participants.
  for (Race& race : races) {
    EXPECT_TRUE(eventually([&] { return has_after_completion(race.log); })) << race.name;
  }

  // The service's events name the completion that won: 207 the time-out,
  // 202 a rollback request, neither a commit.
  std::map<std::string, std::vector<int>> events_of;
  for (const auto& e : events.events()) {
    const int id = e.at("id").get<int>();
    if (id == 200 || id == 202 || id == 207) {
      events_of[e.at("params").at(0).get<std::string>()].push_back(id);
    }
  }

  std::map<End, int> tally;
  for (Race& race : races) {
    const std::vector<int>& ids = events_of[race.name];
    const Calls calls = race.log.calls();
    const bool committed = std::find(calls.begin(), calls.end(), "r.commit_one_phase") != calls.end();
    End end = committed ? End::kCommitted : End::kCommitRolledBack;
    if (ids == std::vector<int>{200, 207}) {
      end = End::kTimeout;
    } else if (ids == std::vector<int>{200, 202}) {
      end = End::kRollback;
    } else {
      EXPECT_EQ(ids, std::vector<int>{200}) << describe(race, "?");
    }
    ++tally[end];
    const std::string what = describe(race, end_name(end));

    // The participants heard that one outcome, once.
    EXPECT_EQ(heard(end).count(calls), 1u) << what;

    // Every caller's answer agrees with it; exactly one commit returned
    // the outcome when a commit won.
    const auto forgotten_from = race.created + seconds(1 + kMemorySeconds);
    int commit_winners = 0;
    for (int role = 0; role < kRoles; ++role) {
      const std::string& a = race.answer[role];
      if (role <= kCommitQuiet && (a == "ok" || a == kCommitFailed)) ++commit_winners;
      const bool may_be_forgotten = end == End::kTimeout && role != kRollbackOnly &&
                                    a == kGone && race.called[role] >= forgotten_from;
      EXPECT_TRUE(allowed().at(end)[role].count(a) == 1 || may_be_forgotten)
          << kRoleNames[role] << " answered " << a << ": " << what;
    }
    const bool commit_won = end == End::kCommitted || end == End::kCommitRolledBack;
    EXPECT_EQ(commit_winners, commit_won ? 1 : 0) << what;
  }

  // Afterwards: a transaction that a commit or a rollback ended is gone; a
  // timed-out one answers late clients for a while, then is gone too.
  int late_checks = 0;
  for (Race& race : races) {
    const bool timed_out = events_of[race.name] == std::vector<int>{200, 207};
    const std::string what = describe(race, timed_out ? "time-out" : "a completion");
    if (!timed_out) {
      EXPECT_EQ(outcome([&] { race.term->commit(true); }), kGone) << what;
      EXPECT_EQ(outcome([&] { race.term->rollback(); }), kGone) << what;
      EXPECT_EQ(outcome([&] { race.coord->get_status(); }), kGone) << what;
      continue;
    }
    EXPECT_TRUE(eventually([&] { return race.control->_non_existent(); })) << what;
    const std::string commit = outcome([&] { race.term->commit(false); });
    const std::string rollback = outcome([&] { race.term->rollback(); });
    std::string status;
    const std::string asked = outcome([&] { status = status_name(race.coord->get_status()); });
    if (asked != "ok") status = asked;
    const std::string rollback_only = outcome([&] { race.coord->rollback_only(); });
    // Judged only when its memory was certain to hold it still.
    if (steady_clock::now() < race.created + seconds(1 + kMemorySeconds)) {
      ++late_checks;
      EXPECT_EQ(commit, kTimedOut) << what;
      EXPECT_EQ(rollback, "ok") << what;
      EXPECT_EQ(status, "StatusRolledBack") << what;
      EXPECT_EQ(rollback_only, kGone) << what;
    }
  }
  for (Race& race : races) {
    if (events_of[race.name] != std::vector<int>{200, 207}) continue;
    EXPECT_TRUE(eventually([&] {
      return outcome([&] { race.coord->get_status(); }) == kGone;
    }, seconds(kMemorySeconds + 20))) << race.name;
    EXPECT_EQ(outcome([&] { race.term->commit(true); }), kGone) << race.name;
    EXPECT_EQ(outcome([&] { race.term->rollback(); }), kGone) << race.name;
  }
  std::printf("a 1 s time-out fired after %lld ms; won by commit %d, commit turned into "
              "rollback %d, rollback %d, time-out %d (%d timed-out transactions asked again in "
              "time)\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(fires_after).count()),
              tally[End::kCommitted], tally[End::kCommitRolledBack], tally[End::kRollback],
              tally[End::kTimeout], late_checks);
}

}  // namespace
