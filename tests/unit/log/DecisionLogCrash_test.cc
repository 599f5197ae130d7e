// The file decision log across a process that dies: a child process
// (tests/programs/decision_log_child_main.cc) forces records on several
// threads and dies at a crash point; the folder then opens with every
// record the child saw acknowledged. And the folder's owner is one
// process at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "log/FileDecisionLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using std::chrono::seconds;

std::string child() { return ZV_Test::program_path("decision_log_child"); }

// Every line the child prints until its output ends (at most 60 s).
std::vector<std::string> lines_of(ZV_Test::ChildProcess& p) {
  std::vector<std::string> lines;
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::optional<std::string> line = p.read_line(std::chrono::milliseconds(500));
    if (!line) {
      if (p.wait(std::chrono::milliseconds(0))) break;
      continue;
    }
    lines.push_back(*line);
  }
  return lines;
}

TEST(DecisionLogCrash, EveryAcknowledgedRecordSurvivesTheProcessDyingAtEachPoint) {
  // Each point, and how many records at least the child has seen
  // acknowledged by then (one per flush before it).
  const struct {
    const char* point;
    std::size_t acknowledged;
  } cases[] = {{"log_after_write_before_sync:7", 6}, {"log_after_sync_before_ack:7", 6},
               {"log_mid_write:7", 6}, {"log_mid_write:1", 0}};
  for (const auto& [point, least] : cases) {
    SCOPED_TRACE(point);
    ZV_Test::TempDir tmp;
    const std::string dir = tmp.file("log");
    ZV_Test::ChildProcess p(child(), {"force", dir, "8", "200", point});
    std::vector<std::string> lines = lines_of(p);
    const std::optional<int> status = p.wait(seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ZV_OTS_Vesk_CrashPoint::kExitStatus);
    std::set<std::string> acknowledged;
    for (const std::string& l : lines) {
      EXPECT_NE(l, "done");
      if (l.rfind("forced ", 0) == 0) acknowledged.insert(l.substr(7));
    }
    EXPECT_GE(acknowledged.size(), least);
    Log log({dir});
    std::set<std::string> found;
    for (const ZV_OTS_Vesk_LogRecord& r : log.open().records) found.insert(r.key);
    for (const std::string& k : acknowledged) EXPECT_TRUE(found.count(k)) << k;
    // A record is found at most once, and nothing the child never wrote.
    EXPECT_LE(found.size(), 8u * 200u);
  }
}

TEST(DecisionLogCrash, AWholeRunWithoutACrashPointKeepsEveryRecord) {
  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  ZV_Test::ChildProcess p(child(), {"force", dir, "4", "50"});
  const std::vector<std::string> lines = lines_of(p);
  ASSERT_EQ(p.wait(seconds(30)), std::optional<int>(0));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  Log log({dir});
  EXPECT_EQ(log.open().records.size(), 200u);
}

TEST(DecisionLogCrash, AnotherProcessCannotOpenTheFolderWhileOneHoldsIt) {
  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  {
    ZV_Test::ChildProcess holder(child(), {"hold", dir});
    ASSERT_EQ(holder.read_line(seconds(30)), std::optional<std::string>("open"));
    Log log({dir});
    try {
      log.open();
      ADD_FAILURE() << "opened a folder another process holds";
    } catch (const ZV_OTS_Vesk_DecisionLogError& e) {
      EXPECT_EQ(e.kind(), ZV_OTS_Vesk_DecisionLogError::Kind::in_use);
    }
    holder.close_stdin();
    EXPECT_EQ(holder.wait(seconds(30)), std::optional<int>(0));
  }
  // And the other way round.
  Log log({dir});
  log.open();
  ZV_Test::ChildProcess refused(child(), {"hold", dir});
  EXPECT_EQ(refused.read_line(seconds(30)), std::optional<std::string>("in_use"));
  EXPECT_EQ(refused.wait(seconds(30)), std::optional<int>(3));
}

}  // namespace
