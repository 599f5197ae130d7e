// The recovery of subordinates' recorded votes, its thread asking the
// superiors while the superiors call the old interposed resources with
// their outcome at the same time: each participant hears its superior's
// outcome exactly once, each vote ends exactly once, and nothing is left
// (run under ThreadSanitizer).
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/SubordinateRecovery.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using Recovery = ZV_OTS_Vesk_SubordinateRecovery;

// A prepared participant that counts what it hears.
class CountingResource : public virtual POA_CosTransactions::Resource {
 public:
  CosTransactions::Vote prepare() override { return CosTransactions::VoteCommit; }
  void rollback() override { ++rollbacks; }
  void commit() override { ++commits; }
  void commit_one_phase() override { ++commits; }
  void forget() override {}
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
};

// A superior that is still deciding for its first answers, then gives its
// outcome.
class Superior : public virtual POA_CosTransactions::RecoveryCoordinator {
 public:
  explicit Superior(bool commits) : m_commits(commits) {}
  CosTransactions::Status replay_completion(CosTransactions::Resource_ptr) override {
    if (m_asked++ < 1) return CosTransactions::StatusActive;
    return m_commits ? CosTransactions::StatusCommitted : CosTransactions::StatusRolledBack;
  }

 private:
  const bool m_commits;
  std::atomic<int> m_asked{0};
};

TEST(SubordinateRecoveryStress, EachVoteEndsOnceWithItsSuperiorsOutcome) {
  constexpr int kVotes = 150;
  constexpr int kCallers = 4;
  TestOrb orb;
  std::vector<PortableServer::Servant_var<CountingResource>> participants;
  std::vector<PortableServer::Servant_var<Superior>> superiors;
  std::vector<Recovery::Vote> votes;
  auto text = [&](CORBA::Object_ptr obj) {
    CORBA::String_var ior = orb.orb()->object_to_string(obj);
    return std::string(ior.in());
  };
  for (int n = 0; n < kVotes; ++n) {
    Recovery::Vote v;
    v.key = "vote-" + std::to_string(n);
    superiors.emplace_back(new Superior(n % 2 == 0));
    CORBA::Object_var obj = orb.activate(superiors.back().in());
    v.superior = text(obj.in());
    v.self = text(CORBA::Object::_nil());
    for (int k = 0; k < 2; ++k) {
      participants.emplace_back(new CountingResource);
      obj = orb.activate(participants.back().in());
      v.participants.push_back(text(obj.in()));
    }
    votes.push_back(std::move(v));
  }
  std::mutex ended_mutex;
  std::map<std::string, int> ended;
  std::atomic<int> reports{0};
  Recovery::Hooks hooks;
  hooks.reach.resolve = [&](const std::string& s) {
    return orb.orb()->string_to_object(s.c_str());
  };
  hooks.reach.bound_calls = [](CORBA::Object_ptr) {};
  hooks.ended = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(ended_mutex);
    ++ended[key];
  };
  hooks.reach.report = [&](const std::string&, bool) { ++reports; };
  Recovery recovery(std::move(votes), hooks);
  recovery.start();

  // The superiors' calls on the interposed resources, with the outcome
  // each superior gives, beside the thread: two calls each for two votes
  // in three (the second finds it ended or being told), none for the third,
  // which the thread finishes once its superior has decided.
  std::atomic<int> conflicts{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < 2 * kVotes; i += kCallers) {
        const int n = i % kVotes;
        if (n % 3 == 2) continue;
        const Recovery::Completed c = recovery.complete("vote-" + std::to_string(n), n % 2 == 0);
        if (c == Recovery::Completed::kConflict) ++conflicts;
        static_cast<void>(recovery.known("vote-" + std::to_string(n)));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(eventually([&] { return recovery.pending() == 0; }, std::chrono::seconds(30)));
  recovery.stop();

  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_EQ(reports.load(), 0);
  for (int n = 0; n < kVotes; ++n) {
    for (int k = 0; k < 2; ++k) {
      const CountingResource& r = *participants[static_cast<std::size_t>(2 * n + k)];
      EXPECT_EQ(r.commits.load(), n % 2 == 0 ? 1 : 0) << n;
      EXPECT_EQ(r.rollbacks.load(), n % 2 == 0 ? 0 : 1) << n;
    }
    EXPECT_EQ(ended["vote-" + std::to_string(n)], 1) << n;
    EXPECT_EQ(recovery.known("vote-" + std::to_string(n)), Recovery::Known::kNotHere);
  }
}

}  // namespace
