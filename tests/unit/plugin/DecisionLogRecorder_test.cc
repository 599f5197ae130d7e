// ZV_OTS_Vesk_DecisionLogRecorder::outcome_of: what a participant asking
// about a transaction is told, from what became of its decision: committed
// while a durable decision is not ended, not known while a decision whose
// forced write failed may or may not be on disk, rolled back otherwise.
#include "plugin/DecisionLogRecorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "log/FileDecisionLog.h"
#include "tests/support/FaultyLogFiles.h"
#include "tests/support/InProcessFixture.h"
#include "tests/support/TempDir.h"

namespace {

using Recorded = ZV_OTS_Vesk_DecisionRecorder::Recorded;
using Recorder = ZV_OTS_Vesk_DecisionLogRecorder;

class DecisionLogRecorderTest : public ::testing::Test {
 protected:
  DecisionLogRecorderTest() {
    ZV_OTS_Vesk_FileDecisionLogOptions options;
    options.dir = m_tmp.file("log");
    options.files = &m_files;
    auto log = std::make_unique<ZV_OTS_Vesk_FileDecisionLog>(options);
    log->open();
    m_recorder = std::make_unique<Recorder>(std::move(log));
  }

  ZV_Test::TempDir m_tmp;
  ZV_Test::FaultyLogFiles m_files;
  std::unique_ptr<Recorder> m_recorder;
};

TEST_F(DecisionLogRecorderTest, TellsCommittedUntilTheEndThenRolledBack) {
  const CosTransactions::otid_t decided = ZV_Test::make_otid("decided");
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(decided)), CosTransactions::StatusRolledBack);
  EXPECT_EQ(m_recorder->record_commit(decided, {"IOR:a", "IOR:b"}), Recorded::kDurable);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(decided)), CosTransactions::StatusCommitted);
  m_recorder->record_end(decided);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(decided)), CosTransactions::StatusRolledBack);
}

TEST_F(DecisionLogRecorderTest, ADecisionWhoseWriteFailedIsNotKnownNotPresumedRolledBack) {
  const CosTransactions::otid_t before = ZV_Test::make_otid("before");
  ASSERT_EQ(m_recorder->record_commit(before, {"IOR:a", "IOR:b"}), Recorded::kDurable);
  m_files.fail_fdatasync(EIO);
  const CosTransactions::otid_t in_doubt = ZV_Test::make_otid("in-doubt");
  EXPECT_EQ(m_recorder->record_commit(in_doubt, {"IOR:a", "IOR:b"}), Recorded::kInDoubt);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(in_doubt)), CosTransactions::StatusUnknown);
  // Fenced now: the next decision is never written and rolls back.
  const CosTransactions::otid_t refused = ZV_Test::make_otid("refused");
  EXPECT_EQ(m_recorder->record_commit(refused, {"IOR:a", "IOR:b"}), Recorded::kNotWritten);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(refused)), CosTransactions::StatusRolledBack);
  // The durable decision is unaffected; the one in doubt stays so.
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(before)), CosTransactions::StatusCommitted);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(in_doubt)), CosTransactions::StatusUnknown);
}

}  // namespace
