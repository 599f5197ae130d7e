// SIGTERM to a daemon in the middle of heavy use: sixteen clients create,
// register and commit as fast as they can while the daemon shuts down.
// Every participant that was registered hears exactly one outcome, the one
// its client was told, and the daemon's event log accounts for every
// transaction it created.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <omniORB4/omniORB.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Ops = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kMaxPerClient = 5000;
// Commits that went through before the signal.
constexpr int kCommitsBeforeSignal = 400;

constexpr const char* kInProgress = "BAD_INV_ORDER 0x5a560a00 COMPLETED_NO";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// What an ORB that shuts down, or has shut down, answers any request
// (OBJ_ADAPTER while the POA is being destroyed).
bool refused_by_orb(const std::string& a) {
  return starts_with(a, "TRANSIENT ") || starts_with(a, "COMM_FAILURE ") ||
         starts_with(a, "OBJECT_NOT_EXIST ") || starts_with(a, "OBJ_ADAPTER ");
}

// A request that may or may not have been carried out.
bool cut_off(const std::string& a) {
  return a.size() > 15 && a.compare(a.size() - 15, 15, "COMPLETED_MAYBE") == 0;
}

// The answers each step may get once the shut-down has begun.
bool allowed_create(const std::string& a) {
  return a == "ok" || a == "OBJECT_NOT_EXIST 0x0 COMPLETED_NO" || refused_by_orb(a);
}
bool allowed_lookup(const std::string& a) { return a == "ok" || refused_by_orb(a); }
bool allowed_registration(const std::string& a) {
  return a == "ok" || a == "Inactive" || refused_by_orb(a);
}
bool allowed_commit(const std::string& a) {
  return a == "ok" || a == kInProgress || refused_by_orb(a);
}

// One transaction as its client saw it. Empty answers: not asked.
struct Tx {
  std::string prefix;  // of its participants' names, "tC.I"
  std::string name;    // the transaction's name, once known
  std::string create, lookup, reg_resource, reg_sync, commit;
  steady_clock::time_point create_started, create_ended;
  bool failed_before_signal = false;
  PortableServer::Servant_var<TestResource> r;
  PortableServer::Servant_var<TestSynchronization> s;
};

class ShutdownStorm : public ServiceFixture {
 protected:
  void SetUp() override {
    // No request of this test waits for ever, whatever the daemon does.
    omniORB::setClientCallTimeout(20000);
    start_service();
  }

  // One client: create, register a resource and a synchronization, commit;
  // until the factory refuses.
  void run_client(int c, std::deque<Tx>& txs) {
    const auto deadline = steady_clock::now() + seconds(90);
    for (int i = 0; i < kMaxPerClient && steady_clock::now() < deadline; ++i) {
      Tx& tx = txs.emplace_back();
      tx.prefix = "t" + std::to_string(c) + "." + std::to_string(i);
      auto note = [&](const std::string& answer) {
        if (answer != "ok" && !m_signalled.load()) tx.failed_before_signal = true;
        return answer;
      };
      CosTransactions::Control_var control;
      tx.create_started = steady_clock::now();
      tx.create = note(outcome([&] { control = factory()->create(30); }));
      tx.create_ended = steady_clock::now();
      if (tx.create != "ok") return;

      CosTransactions::Coordinator_var coord;
      CosTransactions::Terminator_var term;
      tx.lookup = note(outcome([&] {
        coord = control->get_coordinator();
        term = control->get_terminator();
        CORBA::String_var name = coord->get_transaction_name();
        tx.name = name.in();
      }));
      if (tx.lookup != "ok") continue;

      tx.r = new TestResource(log(), tx.prefix + ".r");
      tx.s = new TestSynchronization(log(), tx.prefix + ".s");
      CORBA::Object_var r_obj = client().activate(tx.r.in());
      CORBA::Object_var s_obj = client().activate(tx.s.in());
      CosTransactions::Resource_var r_ref = CosTransactions::Resource::_narrow(r_obj.in());
      CosTransactions::Synchronization_var s_ref =
          CosTransactions::Synchronization::_narrow(s_obj.in());
      tx.reg_resource = note(outcome([&] {
        CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r_ref.in());
      }));
      tx.reg_sync = note(outcome([&] { coord->register_synchronization(s_ref.in()); }));
      tx.commit = note(outcome([&] { term->commit(true); }));
      if (tx.commit == "ok") ++m_committed;
    }
  }

  std::atomic<bool> m_signalled{false};
  std::atomic<int> m_committed{0};
};

// What the client's commit answer says about the outcome.
enum class Told { kCommitted, kRolledBack, kEither };
Told told(const Tx& tx) {
  if (tx.commit == "ok") return Told::kCommitted;
  if (cut_off(tx.commit)) return Told::kEither;
  return Told::kRolledBack;
}

TEST_F(ShutdownStorm, EveryParticipantHearsTheOutcomeItsClientWasTold) {
  std::vector<std::deque<Tx>> txs(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &txs] { run_client(c, txs[c]); });
  }
  eventually([&] { return m_committed.load() >= kCommitsBeforeSignal; }, seconds(60),
             milliseconds(2));
  const int committed_before = m_committed.load();
  m_signalled = true;
  server().process().signal(SIGTERM);
  const std::optional<int> status = server().process().wait(seconds(30));
  for (std::thread& t : clients) t.join();
  EXPECT_GE(committed_before, kCommitsBeforeSignal);
  EXPECT_EQ(status, std::optional<int>(0)) << server().stderr_text();

  // What each participant heard, by name ("tC.I.r").
  std::map<std::string, Ops> heard;
  for (const std::string& call : log().calls()) {
    const std::size_t dot = call.rfind('.');
    heard[call.substr(0, dot)].push_back(call.substr(dot + 1));
  }
  const Ops r_committed{"commit_one_phase"}, r_rolled_back{"rollback"};
  const Ops s_committed{"before_completion", "after_completion(StatusCommitted)"};
  const Ops s_rolled_back{"after_completion(StatusRolledBack)"};

  // The daemon's events by transaction.
  std::map<std::string, std::vector<int>> events_of;
  std::vector<int> ids;
  for (const auto& e : server().events().events()) {
    const int id = e.at("id").get<int>();
    ids.push_back(id);
    if (id == 200 || id == 202 || id == 207) {
      events_of[e.at("params").at(0).get<std::string>()].push_back(id);
    }
  }
  auto count_of = [](const std::vector<int>& v, int id) {
    return static_cast<int>(std::count(v.begin(), v.end(), id));
  };
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 203);
  EXPECT_EQ(count_of(ids, 203), 1);
  EXPECT_EQ(count_of(ids, 207), 0);

  int total = 0, committed = 0, rolled_back = 0, either = 0, unregistered = 0;
  std::set<std::string> known;
  // Every create that succeeded began before the first refusal came back:
  // the factory refuses from some moment on, for good.
  std::optional<steady_clock::time_point> first_refusal, last_accepted;
  for (const std::deque<Tx>& client : txs) {
    for (const Tx& tx : client) {
      const std::string what = tx.prefix + " " + tx.name + ": create=" + tx.create +
                               " lookup=" + tx.lookup + " resource=" + tx.reg_resource +
                               " synchronization=" + tx.reg_sync + " commit=" + tx.commit;
      EXPECT_FALSE(tx.failed_before_signal) << what;
      EXPECT_TRUE(allowed_create(tx.create)) << what;
      if (tx.create != "ok") {
        if (!first_refusal || tx.create_ended < *first_refusal) first_refusal = tx.create_ended;
        continue;
      }
      if (!last_accepted || tx.create_started > *last_accepted) last_accepted = tx.create_started;
      ++total;
      EXPECT_TRUE(allowed_lookup(tx.lookup)) << what;
      if (tx.lookup != "ok") continue;
      known.insert(tx.name);
      EXPECT_TRUE(allowed_registration(tx.reg_resource)) << what;
      EXPECT_TRUE(allowed_registration(tx.reg_sync)) << what;
      EXPECT_TRUE(allowed_commit(tx.commit)) << what;

      // The participants: exactly one outcome each, the one the client
      // was told; nothing for one whose registration failed.
      const Told t = told(tx);
      const Ops& r_heard = heard[tx.prefix + ".r"];
      const Ops& s_heard = heard[tx.prefix + ".s"];
      std::optional<bool> did_commit;
      if (tx.reg_resource == "ok") {
        EXPECT_TRUE((r_heard == r_committed && t != Told::kRolledBack) ||
                    (r_heard == r_rolled_back && t != Told::kCommitted))
            << what;
        did_commit = r_heard == r_committed;
      } else if (cut_off(tx.reg_resource)) {
        EXPECT_TRUE(r_heard.empty() || (r_heard == r_rolled_back && t != Told::kCommitted))
            << what;
      } else {
        EXPECT_TRUE(r_heard.empty()) << what;
      }
      if (tx.reg_sync == "ok") {
        EXPECT_TRUE((s_heard == s_committed && t != Told::kRolledBack) ||
                    (s_heard == s_rolled_back && t != Told::kCommitted))
            << what;
        if (did_commit) {
          EXPECT_EQ(*did_commit, s_heard == s_committed) << what;
        } else {
          did_commit = s_heard == s_committed;
        }
      } else if (cut_off(tx.reg_sync)) {
        EXPECT_TRUE(s_heard.empty() || (s_heard == s_rolled_back && t != Told::kCommitted))
            << what;
      } else {
        EXPECT_TRUE(s_heard.empty()) << what;
      }
      if (!did_commit) ++unregistered;

      // The event log: created once; a 202 exactly when it did not commit.
      const std::vector<int>& ev = events_of[tx.name];
      EXPECT_EQ(count_of(ev, 200), 1) << what;
      const bool ended_committed = did_commit ? *did_commit : t == Told::kCommitted;
      if (t == Told::kEither && !did_commit) {
        EXPECT_LE(count_of(ev, 202), 1) << what;
      } else {
        EXPECT_EQ(count_of(ev, 202), ended_committed ? 0 : 1) << what;
      }
      if (t == Told::kEither) {
        ++either;
      } else if (ended_committed) {
        ++committed;
      } else {
        ++rolled_back;
      }
    }
  }
  ASSERT_TRUE(first_refusal.has_value()) << "no client saw the factory refuse";
  if (last_accepted) {
    EXPECT_LT(*last_accepted, *first_refusal);
  }

  // Transactions that the daemon created but whose client never learnt the
  // name (the reply or the next request was cut off): rolled back.
  int unknown = 0;
  for (const auto& [name, ev] : events_of) {
    EXPECT_LE(count_of(ev, 200), 1) << name;
    EXPECT_LE(count_of(ev, 202), 1) << name;
    if (count_of(ev, 200) == 0 || known.count(name) != 0) continue;
    ++unknown;
    EXPECT_EQ(count_of(ev, 202), 1) << name << " was created, never committed, not rolled back";
  }
  std::printf("%d transactions: %d committed (%d before the signal), %d rolled back, %d cut "
              "off, %d without participants, %d unknown to their client\n",
              total, committed, committed_before, rolled_back, either, unregistered, unknown);
}

}  // namespace
