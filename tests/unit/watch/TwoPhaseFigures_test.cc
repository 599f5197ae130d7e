// The two-phase figures by themselves: decisions move from being sent to in
// doubt and out, the recovery ends with the last decision found at start,
// heuristics are kept and cleared by key, the lists come oldest first and
// cut while the counts stay whole, and the log's figures are read through
// the reader until it is detached, then kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "watch/TwoPhaseFigures.h"

namespace {

using Figures = ZV_OTS_Vesk_TwoPhaseFigures;
using Doubt = ZV_OTS_Vesk_TwoPhaseFigures::Doubt;

std::string text_of(const std::string& key) { return "otid-" + key; }

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TwoPhaseFigures, DecisionsMoveFromBeingSentToInDoubtAndOut) {
  Figures f(&text_of);
  // Nothing yet: on, nothing in doubt, no recovery to wait for.
  auto m = f.metrics();
  EXPECT_TRUE(m.on);
  EXPECT_EQ(m.in_doubt, 0u);
  EXPECT_EQ(m.oldest_prepared_seconds, 0.0);
  ASSERT_TRUE(m.recovery_seconds);
  EXPECT_EQ(*m.recovery_seconds, 0.0);

  // Being sent: counted for the oldest prepared age, not in doubt.
  // (Apart on the clock, so that their order is certain.)
  f.decision_begun("a");
  f.decision_begun("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.decision_begun("c");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  m = f.metrics();
  EXPECT_EQ(m.in_doubt, 0u);
  EXPECT_GE(m.oldest_prepared_seconds, 0.002);

  // Each way out of being sent.
  f.decision_ended("a");
  f.decision_unfinished("b", 1, Doubt::unreached);
  f.decision_unfinished("c", 2, Doubt::not_durable);
  f.decision_unfinished("never-begun", 3, Doubt::not_durable);
  const auto v = f.view(10);
  EXPECT_EQ(v.metrics.in_doubt, 3u);
  ASSERT_EQ(v.in_doubt.size(), 3u);
  // Oldest first: b and c were begun before never-begun (whose age counts
  // from now).
  EXPECT_EQ(v.in_doubt[0].key, "62");
  EXPECT_EQ(v.in_doubt[0].otid, "otid-b");
  EXPECT_EQ(v.in_doubt[0].participants_left, 1u);
  EXPECT_EQ(v.in_doubt[0].state, "unreached");
  EXPECT_GE(v.in_doubt[0].age_seconds, 0.002);
  EXPECT_EQ(v.in_doubt[1].key, "63");
  EXPECT_EQ(v.in_doubt[1].state, "not durable");
  EXPECT_EQ(v.in_doubt[2].otid, "otid-never-begun");
  // Cut lists, whole counts.
  const auto cut = f.view(1);
  EXPECT_EQ(cut.in_doubt.size(), 1u);
  EXPECT_EQ(cut.metrics.in_doubt, 3u);

  for (const char* k : {"b", "c", "never-begun", "unknown"}) f.decision_ended(k);
  m = f.metrics();
  EXPECT_EQ(m.in_doubt, 0u);
  EXPECT_EQ(m.oldest_prepared_seconds, 0.0);
}

TEST(TwoPhaseFigures, TheRecoveryEndsWithTheLastDecisionFoundAtStart) {
  Figures f(&text_of);
  const std::int64_t hour_ago = now_us() - 3600LL * 1000000;
  f.decision_found("x", hour_ago, 2);
  f.decision_found("y", now_us(), 1);
  auto v = f.view(10);
  EXPECT_FALSE(v.metrics.recovery_seconds);
  EXPECT_EQ(v.metrics.in_doubt, 2u);
  ASSERT_EQ(v.in_doubt.size(), 2u);
  EXPECT_EQ(v.in_doubt[0].key, "78");  // the older one first
  EXPECT_EQ(v.in_doubt[0].state, "re-driving");
  EXPECT_GE(v.in_doubt[0].age_seconds, 3599.0);
  EXPECT_GE(v.metrics.oldest_prepared_seconds, 3599.0);

  f.participants_left("x", 1);
  f.decision_ended("y");
  v = f.view(10);
  EXPECT_FALSE(v.metrics.recovery_seconds);
  ASSERT_EQ(v.in_doubt.size(), 1u);
  EXPECT_EQ(v.in_doubt[0].participants_left, 1u);
  // A decision of this run that ends changes nothing of the recovery.
  f.decision_begun("z");
  f.decision_ended("z");
  EXPECT_FALSE(f.metrics().recovery_seconds);
  f.decision_ended("x");
  const auto m = f.metrics();
  ASSERT_TRUE(m.recovery_seconds);
  EXPECT_GE(*m.recovery_seconds, 0.0);
  // Fixed once over.
  f.decision_found("late", now_us(), 1);
  f.decision_ended("late");
  EXPECT_EQ(f.metrics().recovery_seconds, m.recovery_seconds);
}

TEST(TwoPhaseFigures, HeuristicsAreKeptAndClearedByKey) {
  Figures f(&text_of);
  const std::int64_t t = now_us();
  // In the order kept; a cut list keeps the first.
  f.heuristic_kept("k1", "IOR:1a", "HeuristicMixed", t);
  f.heuristic_kept("k2", "IOR:2", "HeuristicHazard", t + 1);
  f.heuristic_kept("k1", "IOR:1b", "HeuristicRollback", t + 2);
  for (int i = 0; i < 5; ++i) f.heuristic_reported();
  auto v = f.view(2);
  EXPECT_EQ(v.metrics.heuristics_not_cleared, 3u);
  EXPECT_EQ(v.metrics.heuristic_reports, 5u);
  ASSERT_EQ(v.heuristics.size(), 2u);
  EXPECT_EQ(v.heuristics[0].participant, "IOR:1a");
  EXPECT_EQ(v.heuristics[0].heuristic, "HeuristicMixed");
  EXPECT_EQ(v.heuristics[0].otid, "otid-k1");
  EXPECT_EQ(v.heuristics[0].key, "6b31");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(
                v.heuristics[0].reported_at.time_since_epoch())
                .count(),
            t);
  EXPECT_EQ(v.heuristics[1].participant, "IOR:2");
  f.heuristics_cleared("k1");
  v = f.view(10);
  ASSERT_EQ(v.heuristics.size(), 1u);
  EXPECT_EQ(v.heuristics[0].key, "6b32");
  EXPECT_EQ(v.metrics.heuristic_reports, 5u);  // a counter: clearing takes nothing back
}

TEST(TwoPhaseFigures, PreparedSubordinatesCountForTheOldestPreparedAge) {
  Figures f(&text_of);
  f.subordinate_prepared("s");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(f.metrics().oldest_prepared_seconds, 0.002);
  EXPECT_EQ(f.metrics().in_doubt, 0u);
  f.subordinate_ended("s");
  EXPECT_EQ(f.metrics().oldest_prepared_seconds, 0.0);
}

TEST(TwoPhaseFigures, TheLogIsReadUntilDetachedThenItsLastFiguresStay) {
  Figures f(&text_of);
  EXPECT_EQ(f.metrics().forced_writes, 0u);
  std::atomic<std::uint64_t> flushes{3};
  std::atomic<bool> fenced{false};
  std::atomic<int> reads{0};
  f.attach_log([&] {
    ++reads;
    return Figures::LogFigures{flushes.load(), fenced.load()};
  });
  EXPECT_EQ(f.metrics().forced_writes, 3u);
  flushes = 7;
  fenced = true;
  const auto m = f.view(0).metrics;
  EXPECT_EQ(m.forced_writes, 7u);
  EXPECT_TRUE(m.log_fenced);
  flushes = 9;
  f.detach_log();
  const int after_detach = reads.load();
  flushes = 100;
  EXPECT_EQ(f.metrics().forced_writes, 9u);
  EXPECT_TRUE(f.metrics().log_fenced);
  EXPECT_EQ(reads.load(), after_detach);  // never called again
  f.detach_log();                        // twice: harmless
  EXPECT_EQ(f.metrics().forced_writes, 9u);
}

}  // namespace
