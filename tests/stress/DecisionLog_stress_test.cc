// The file decision log under load, for ThreadSanitizer and
// AddressSanitizer: many threads force decisions and append end records at
// once while small segments roll over and are deleted behind them; the
// folder then opens with exactly the transactions that have no end.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/FileDecisionLog.h"
#include "tests/support/TempDir.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using Record = ZV_OTS_Vesk_LogRecord;
using Type = ZV_OTS_Vesk_LogRecord::Type;

TEST(DecisionLogStress, ForcesAndEndsFromManyThreadsLeaveExactlyTheUnendedTransactions) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 300;
  ZV_Test::TempDir tmp;
  ZV_OTS_Vesk_FileDecisionLogOptions o;
  o.dir = tmp.file("log");
  o.segment_bytes = 8 * 1024;
  o.flush_interval = std::chrono::milliseconds(5);
  std::vector<std::set<std::string>> open_keys(kThreads);
  Log::Stats stats;
  {
    Log log(o);
    log.open();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::set<std::string>& mine = open_keys[static_cast<std::size_t>(t)];
        for (int i = 0; i < kPerThread; ++i) {
          Record r;
          r.key = "t" + std::to_string(t) + "-" + std::to_string(i);
          r.payload = std::string(static_cast<std::size_t>(i % 97), 'p');
          r.type = i % 5 == 0 ? Type::prepared : Type::decision_commit;
          log.force(r);
          if (i % 7 == 3) {
            r.type = Type::heuristic;
            log.force(r);
          }
          // The last few stay open; ending the rest lets early segments go.
          if (i < kPerThread - 6 || i % 2 != 0) {
            r.type = Type::end;
            r.payload.clear();
            log.append(r);
          } else {
            mine.insert(r.key);
          }
          if (i % 50 == 0) (void)log.segments();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(log.fenced());
    stats = log.stats();
  }
  EXPECT_LT(stats.flushes, stats.forced);
  EXPECT_GT(stats.segments_removed, 0u);
  std::set<std::string> want;
  for (const auto& s : open_keys) want.insert(s.begin(), s.end());
  Log log(o);
  std::set<std::string> found;
  for (const Record& r : log.open().records) found.insert(r.key);
  EXPECT_EQ(found, want);
}

}  // namespace
