// The watch by itself, with records made by the test: one transaction is
// found by its id text among thousands, live or ended, from every shard,
// while the index grows and records leave it at every stage; the metrics
// and the snapshot agree with each other and with what was done.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ots/OTID.h"
#include "watch/TransactionWatch.h"
#include "watch/WatchedTransaction.h"

namespace {

namespace W = ZV_OTS_Vesk_Watch;

// Records of one watch with their otids, which outlive them.
struct Transactions {
  explicit Transactions(std::size_t n) : otids(n), records(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string tid = "tx-" + std::to_string(i) + "ZV";
      otids[i].formatID = 0x5A56454B;
      otids[i].bqual_length = 2;
      otids[i].tid.length(static_cast<CORBA::ULong>(tid.size()));
      for (std::size_t k = 0; k < tid.size(); ++k) {
        otids[i].tid[static_cast<CORBA::ULong>(k)] = static_cast<CORBA::Octet>(tid[k]);
      }
      records[i] = std::make_unique<ZV_OTS_Vesk_WatchedTransaction>();
    }
  }
  std::string name(std::size_t i) const { return ZV_OTS_OTID::to_string(otids[i]); }
  void begin(ZV_OTS_Vesk_TransactionWatch& w, std::size_t i) {
    records[i]->begin(&w, otids[i], static_cast<CORBA::ULong>(i % 2 ? 60 : 0), i % 3 == 0);
  }
  void commit(std::size_t i) { records[i]->ended(CosTransactions::StatusCommitted, true, ""); }

  std::vector<CosTransactions::otid_t> otids;
  std::vector<std::unique_ptr<ZV_OTS_Vesk_WatchedTransaction>> records;
};

TEST(TransactionWatch, FindsOneTransactionAmongThousandsLiveOrEnded) {
  constexpr std::size_t kCount = 5000;
  constexpr std::size_t kRecent = 100;
  ZV_OTS_Vesk_TransactionWatch watch(kRecent);
  Transactions t(kCount);
  // Begun on one thread (one shard, so that its index grows through every
  // size), with every fifth ended soon after it began, while the index
  // grows and its old table is being moved.
  std::vector<bool> ended(kCount, false);
  for (std::size_t i = 0; i < kCount; ++i) {
    t.begin(watch, i);
    if (i >= 3 && (i - 3) % 5 == 0) {
      t.commit(i - 3);
      ended[i - 3] = true;
    }
  }
  // The last ones ended are among the recent outcomes; the older ended ones
  // are neither live nor recent.
  std::set<std::size_t> recent;
  for (std::size_t i = kCount; i-- > 0 && recent.size() < kRecent;) {
    if (ended[i]) recent.insert(i);
  }
  std::size_t live = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(t.name(i));
    const W::Lookup found = watch.find(t.name(i));
    if (!ended[i]) {
      ++live;
      ASSERT_TRUE(found.live);
      EXPECT_FALSE(found.ended);
      EXPECT_EQ(found.live->otid, t.name(i));
      EXPECT_EQ(found.live->imported, i % 3 == 0);
      EXPECT_EQ(found.live->timeout_left_seconds.has_value(), i % 2 == 1);
      EXPECT_EQ(found.live->status, "Active");
    } else if (recent.count(i)) {
      EXPECT_FALSE(found.live);
      ASSERT_TRUE(found.ended);
      EXPECT_EQ(found.ended->otid, t.name(i));
      EXPECT_EQ(found.ended->outcome, W::Outcome::committed);
    } else {
      EXPECT_FALSE(found.found());
    }
  }
  for (const char* nobody : {"nobody", "tx-5000/ZV", "", "a/b/c"}) {
    EXPECT_FALSE(watch.find(nobody).found()) << nobody;
  }

  // Every way of reading agrees.
  const W::Metrics m = watch.metrics();
  const W::Snapshot s = watch.snapshot(kCount);
  EXPECT_EQ(m.counters.created, kCount);
  EXPECT_EQ(m.counters.live, live);
  EXPECT_EQ(m.counters.committed, kCount - live);
  EXPECT_EQ(m.counters.imports, (kCount + 2) / 3);
  EXPECT_EQ(m.lifetime_seconds.count, kCount - live);
  EXPECT_EQ(m.lifetime_seconds.counts.size(), m.lifetime_seconds.bounds.size() + 1);
  EXPECT_EQ(s.counters.live, m.counters.live);
  EXPECT_EQ(s.counters.committed, m.counters.committed);
  EXPECT_EQ(s.lifetime_seconds.counts, m.lifetime_seconds.counts);
  ASSERT_EQ(s.live.size(), live);
  EXPECT_FALSE(s.live_truncated);
  std::size_t next = 0;  // the list is oldest first
  for (const W::LiveTransaction& l : s.live) {
    while (ended[next]) ++next;
    EXPECT_EQ(l.otid, t.name(next++));
  }
  ASSERT_EQ(s.recent.size(), kRecent);
  EXPECT_EQ(s.recent.front().otid, t.name(*recent.rbegin()));
  EXPECT_EQ(s.recent.back().otid, t.name(*recent.begin()));

  // The rest ended in the order they began: found as ended, or not at all.
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!ended[i]) t.commit(i);
  }
  EXPECT_EQ(watch.metrics().counters.live, 0u);
  EXPECT_TRUE(watch.find(t.name(kCount - 1)).ended);
  EXPECT_FALSE(watch.find(t.name(0)).found());
}

TEST(TransactionWatch, FindsTransactionsOfEveryShard) {
  constexpr std::size_t kThreads = 2 * ZV_OTS_Vesk_TransactionWatch::kShards;
  constexpr std::size_t kEach = 50;
  ZV_OTS_Vesk_TransactionWatch watch(0);
  Transactions t(kThreads * kEach);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t i = k * kEach; i < (k + 1) * kEach; ++i) t.begin(watch, i);
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t i = 0; i < kThreads * kEach; ++i) {
    ASSERT_TRUE(watch.find(t.name(i)).live) << t.name(i);
  }
  // Ended on other threads than their own, without a ring of outcomes.
  threads.clear();
  for (std::size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t i = k; i < kThreads * kEach; i += kThreads) t.records[i]->discarded();
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t i = 0; i < kThreads * kEach; ++i) {
    ASSERT_FALSE(watch.find(t.name(i)).found()) << t.name(i);
  }
  const W::Metrics m = watch.metrics();
  EXPECT_EQ(m.counters.live, 0u);
  EXPECT_EQ(m.counters.rolled_back_failure, kThreads * kEach);
}

}  // namespace
