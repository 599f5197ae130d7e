// The re-driver of decisions found at start, beside new decisions being
// recorded and ended and participants asking about both: every old
// decision reaches each of its participants and ends exactly once, and a
// decision counts as undone exactly while it is; and decisions handed to it
// while it runs, and after its thread ended, each end once too (run under
// ThreadSanitizer).
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/FileDecisionLog.h"
#include "plugin/DecisionLogRecorder.h"
#include "plugin/DecisionRedriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;

// A participant that counts the commits it gets; the first `refusals`
// fail with TRANSIENT, as from a participant out of reach for a while.
class CountingResource : public virtual POA_CosTransactions::Resource {
 public:
  CosTransactions::Vote prepare() override { return CosTransactions::VoteCommit; }
  void rollback() override {}
  void commit() override {
    if (refusals.fetch_sub(1) > 0) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    ++commits;
  }
  void commit_one_phase() override {}
  void forget() override {}
  std::atomic<int> commits{0};
  std::atomic<int> refusals{0};
};

CosTransactions::otid_t otid_of(int n) {
  const std::string tid = "stress-" + std::to_string(n);
  CosTransactions::otid_t o;
  o.formatID = 1;
  o.bqual_length = 0;
  o.tid.length(static_cast<CORBA::ULong>(tid.size()));
  for (CORBA::ULong i = 0; i < tid.size(); ++i) o.tid[i] = static_cast<CORBA::Octet>(tid[i]);
  return o;
}

TEST(DecisionRecoveryStress, OldDecisionsEndOnceBesideNewOnes) {
  constexpr int kOld = 200;
  constexpr int kThreads = 6;
  constexpr int kNewEach = 150;
  TestOrb orb;
  TempDir dir;
  ZV_OTS_Vesk_FileDecisionLogOptions options;
  options.dir = dir.file("log");
  auto log = std::make_unique<ZV_OTS_Vesk_FileDecisionLog>(options);
  log->open();
  ZV_OTS_Vesk_DecisionLogRecorder recorder(std::move(log));

  // Old decisions, each with two participants of the test's ORB.
  std::vector<PortableServer::Servant_var<CountingResource>> servants;
  std::vector<ZV_OTS_Vesk_DecisionRedriver::Decision> decisions;
  for (int n = 0; n < kOld; ++n) {
    ZV_OTS_Vesk_DecisionRedriver::Decision d;
    d.key = ZV_OTS_Vesk_DecisionLogRecorder::key(otid_of(n));
    for (int k = 0; k < 2; ++k) {
      servants.emplace_back(new CountingResource);
      CORBA::Object_var obj = orb.activate(servants.back().in());
      CORBA::String_var ior = orb.orb()->object_to_string(obj.in());
      d.participants.push_back(ior.in());
    }
    recorder.add_undone(d.key);
    decisions.push_back(std::move(d));
  }
  std::mutex ended_mutex;
  std::map<std::string, int> ended;
  ZV_OTS_Vesk_DecisionRedriver::Hooks hooks;
  hooks.reach.resolve = [&](const std::string& text) {
    return orb.orb()->string_to_object(text.c_str());
  };
  hooks.reach.bound_calls = [](CORBA::Object_ptr) {};
  hooks.ended = [&](const std::string& key) {
    recorder.record_end_of(key);
    std::lock_guard<std::mutex> lock(ended_mutex);
    ++ended[key];
  };
  hooks.reach.report = [](const std::string&, bool) {};
  ZV_OTS_Vesk_DecisionRedriver redriver(decisions, hooks);

  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kNewEach; ++i) {
        const CosTransactions::otid_t o = otid_of(100000 + t * kNewEach + i);
        const std::string key = ZV_OTS_Vesk_DecisionLogRecorder::key(o);
        if (recorder.decided(key)) ++wrong;
        if (recorder.record_commit(o, {"IOR:x"}) !=
            ZV_OTS_Vesk_DecisionRecorder::Recorded::kDurable) {
          ++wrong;
        }
        if (!recorder.decided(key)) ++wrong;
        // A late question about an old decision, and a wake as it makes.
        recorder.decided(decisions[(t * 31 + i) % kOld].key);
        redriver.wake();
        recorder.record_end(o);
        if (recorder.decided(key)) ++wrong;
      }
    });
  }
  redriver.start();
  go = true;
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(eventually([&] { return redriver.pending() == 0; }, std::chrono::seconds(60)));
  redriver.stop();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& s : servants) EXPECT_EQ(s->commits.load(), 1);
  EXPECT_EQ(ended.size(), static_cast<std::size_t>(kOld));
  for (const auto& [key, times] : ended) EXPECT_EQ(times, 1);
  for (const auto& d : decisions) EXPECT_FALSE(recorder.decided(d.key));
}

// Decisions of the running service, handed over from several threads
// while the re-driver's thread runs, and again once it has ended (which
// starts a new one): every participant gets its commit once, even those
// out of reach at first, and every decision ends once. Once stopped it
// takes no more.
TEST(DecisionRecoveryStress, DecisionsAddedWhileItRunsOrAfterItEndedEndOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  TestOrb orb;
  std::mutex ended_mutex;
  std::map<std::string, int> ended;
  ZV_OTS_Vesk_DecisionRedriver::Hooks hooks;
  hooks.reach.resolve = [&](const std::string& text) {
    return orb.orb()->string_to_object(text.c_str());
  };
  hooks.reach.bound_calls = [](CORBA::Object_ptr) {};
  hooks.ended = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(ended_mutex);
    ++ended[key];
  };
  hooks.reach.report = [](const std::string&, bool) {};
  ZV_OTS_Vesk_DecisionRedriver redriver({}, hooks);
  redriver.start();  // nothing to do: no thread

  std::vector<PortableServer::Servant_var<CountingResource>> servants;
  // Decision `n` with two participants, the first out of reach once when
  // n is a multiple of 7.
  auto decision = [&](int n) {
    ZV_OTS_Vesk_DecisionRedriver::Decision d;
    d.key = "added-" + std::to_string(n);
    for (int k = 0; k < 2; ++k) {
      servants.emplace_back(new CountingResource);
      if (k == 0 && n % 7 == 0) servants.back()->refusals = 1;
      CORBA::Object_var obj = orb.activate(servants.back().in());
      CORBA::String_var ior = orb.orb()->object_to_string(obj.in());
      d.participants.push_back(ior.in());
    }
    return d;
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<ZV_OTS_Vesk_DecisionRedriver::Decision>> batches(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) batches[t].push_back(decision((round * kThreads + t) * kEach + i));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (auto& d : batches[t]) redriver.add(std::move(d));
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    // The second round begins after the thread found nothing left.
    EXPECT_TRUE(eventually([&] { return redriver.pending() == 0; }, std::chrono::seconds(60)));
  }
  redriver.stop();
  for (const auto& s : servants) EXPECT_EQ(s->commits.load(), 1);
  EXPECT_EQ(ended.size(), static_cast<std::size_t>(2 * kThreads * kEach));
  for (const auto& [key, times] : ended) EXPECT_EQ(times, 1) << key;

  ZV_OTS_Vesk_DecisionRedriver::Decision late = decision(-1);
  redriver.add(std::move(late));
  EXPECT_EQ(redriver.pending(), 0u);
  EXPECT_EQ(servants.back()->commits.load(), 0);
}

}  // namespace
