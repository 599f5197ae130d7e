// The file decision log on a failing disk: a write or fdatasync that fails
// fences the log; every later force fails at once without touching the
// disk, no force claims a record durable after the failure, and the folder
// opens again afterwards with every record acknowledged before it; the
// log's owner is told once why it fenced.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/FileDecisionLog.h"
#include "tests/support/FaultyLogFiles.h"
#include "tests/support/TempDir.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using Record = ZV_OTS_Vesk_LogRecord;
using Error = ZV_OTS_Vesk_DecisionLogError;
using Kind = ZV_OTS_Vesk_DecisionLogError::Kind;

Record decision(const std::string& key) {
  Record r;
  r.key = key;
  r.payload = "participants of " + key;
  return r;
}

// One failure of the disk, switched on in the middle of a run.
struct Fault {
  const char* name;
  std::function<void(ZV_Test::FaultyLogFiles&)> inject;
  int err;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FileDecisionLogFaults : public ::testing::TestWithParam<Fault> {
 protected:
  ZV_OTS_Vesk_FileDecisionLogOptions options(ZV_OTS_Vesk_LogFiles* files) {
    ZV_OTS_Vesk_FileDecisionLogOptions o;
    o.dir = m_tmp.file("log");
    o.files = files;
    return o;
  }

  ZV_Test::TempDir m_tmp;
  ZV_Test::FaultyLogFiles m_files;
};

TEST_P(FileDecisionLogFaults, FencesAndNeverClaimsDurabilityAfterTheFailure) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::set<std::string> acknowledged;
  // What the log tells its owner when it fences (on its flusher thread).
  std::atomic<int> fences{0};
  std::string fence_reason;
  {
    ZV_OTS_Vesk_FileDecisionLogOptions o = options(&m_files);
    o.on_fence = [&](const std::string& reason) {
      if (++fences == 1) fence_reason = reason;
    };
    Log log(o);
    log.open();
    for (int i = 0; i < 5; ++i) {
      log.force(decision("before-" + std::to_string(i)));
      acknowledged.insert("before-" + std::to_string(i));
    }
    GetParam().inject(m_files);
    // Threads forcing while the disk fails: each force either returned
    // before the failure or throws fenced; none returns after the log
    // fenced.
    std::vector<std::vector<std::string>> returned(kThreads);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
          try {
            log.force(decision(key));
            returned[static_cast<std::size_t>(t)].push_back(key);
          } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Kind::fenced);
            ++refused;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(log.fenced());
    EXPECT_GT(refused.load(), 0);
    for (const auto& keys : returned) acknowledged.insert(keys.begin(), keys.end());
    // The first failing call is the only one to reach the disk.
    EXPECT_EQ(m_files.calls_after_failure(), 0);
    const long syncs = m_files.fdatasyncs();
    const long writes = m_files.writes();
    try {
      log.force(decision("after"));
      ADD_FAILURE() << "a force on a fenced log returned";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::fenced);
      EXPECT_NE(std::string(e.what()).find(std::strerror(GetParam().err)), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("segment-000001.log"), std::string::npos) << e.what();
    }
    EXPECT_THROW(log.append(decision("appended")), Error);
    EXPECT_EQ(m_files.fdatasyncs(), syncs);
    EXPECT_EQ(m_files.writes(), writes);
  }
  // Told once, with the failed call's reason (the flusher is joined now).
  EXPECT_EQ(fences.load(), 1);
  EXPECT_NE(fence_reason.find(std::strerror(GetParam().err)), std::string::npos) << fence_reason;
  EXPECT_NE(fence_reason.find("segment-000001.log"), std::string::npos) << fence_reason;
  // The disk works again: every acknowledged record is there.
  Log again(options(nullptr));
  std::set<std::string> found;
  for (const Record& r : again.open().records) found.insert(r.key);
  for (const std::string& k : acknowledged) EXPECT_TRUE(found.count(k)) << k;
  EXPECT_FALSE(again.fenced());
  again.force(decision("after-reopen"));
}

INSTANTIATE_TEST_SUITE_P(
    Disk, FileDecisionLogFaults,
    ::testing::Values(
        Fault{"fdatasync_eio", [](ZV_Test::FaultyLogFiles& f) { f.fail_fdatasync(EIO, 3); }, EIO},
        Fault{"fdatasync_enospc", [](ZV_Test::FaultyLogFiles& f) { f.fail_fdatasync(ENOSPC, 2); },
              ENOSPC},
        Fault{"write_enospc_short",
              [](ZV_Test::FaultyLogFiles& f) { f.fail_write(ENOSPC, 4, true); }, ENOSPC},
        Fault{"write_eio", [](ZV_Test::FaultyLogFiles& f) { f.fail_write(EIO, 1); }, EIO}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
