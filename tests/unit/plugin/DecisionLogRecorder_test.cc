// The decision recorder over a real file log in a temporary folder: a
// heuristic is forced before its participant may forget it and keeps its
// transaction live past the decision's delivery, survives a restart, and
// goes once forgotten; a fenced log keeps nothing and ends nothing; the
// figures follow every step and stay readable after the recorder is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/FileDecisionLog.h"
#include "plugin/DecisionLogRecorder.h"
#include "plugin/HeuristicRecord.h"
#include "plugin/RecoveredLog.h"
#include "tests/support/FaultyLogFiles.h"
#include "tests/support/InProcessFixture.h"
#include "tests/support/TempDir.h"

namespace {

using Recorder = ZV_OTS_Vesk_DecisionLogRecorder;
using Recorded = ZV_OTS_Vesk_DecisionRecorder::Recorded;
using Type = ZV_OTS_Vesk_LogRecord::Type;
using Types = std::vector<Type>;

class DecisionLogRecorder : public ::testing::Test {
 protected:
  // A recorder on the folder, told what the log held (as the service's
  // start does).
  std::unique_ptr<Recorder> open(ZV_OTS_Vesk_LogFiles* files = nullptr) {
    ZV_OTS_Vesk_FileDecisionLogOptions options;
    options.dir = dir;
    options.files = files;
    auto log = std::make_unique<ZV_OTS_Vesk_FileDecisionLog>(options);
    const ZV_OTS_Vesk_LogRecovery recovery = log->open();
    found = ZV_OTS_Vesk_RecoveredLog::read(recovery.records);
    auto recorder = std::make_unique<Recorder>(std::move(log));
    recorder->recovered(found);
    return recorder;
  }
  // Every record of the folder (no log may have it open).
  std::vector<ZV_OTS_Vesk_LogRecord> records() const {
    std::vector<ZV_OTS_Vesk_LogRecord> out;
    for (const auto& f : ZV_OTS_Vesk_FileDecisionLog::read_all(dir)) out.push_back(f.record);
    return out;
  }
  Types types() const {
    Types t;
    for (const auto& r : records()) t.push_back(r.type);
    return t;
  }

  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  ZV_OTS_Vesk_RecoveredLog found;
  const CosTransactions::otid_t otid = ZV_Test::make_otid("tx-1");
  const std::string key = Recorder::key(otid);
  const std::string key_hex = [this] {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (const char c : key) {
      h.push_back(d[static_cast<unsigned char>(c) >> 4]);
      h.push_back(d[static_cast<unsigned char>(c) & 15]);
    }
    return h;
  }();
};

TEST_F(DecisionLogRecorder, AHeuristicIsForcedAndKeptUntilItIsForgotten) {
  auto recorder = open();
  std::shared_ptr<const ZV_OTS_Vesk_TwoPhaseFigures> figures = recorder->figures();
  ASSERT_EQ(recorder->record_commit(otid, {"IOR:1", "IOR:2"}), Recorded::kDurable);
  const std::uint64_t after_decision = figures->metrics().forced_writes;
  EXPECT_GE(after_decision, 1u);
  EXPECT_GT(figures->metrics().oldest_prepared_seconds, 0.0);  // being sent

  // Forced: one flush of its own before the participant may forget.
  ASSERT_TRUE(recorder->record_heuristic(otid, "IOR:2", "HeuristicMixed"));
  EXPECT_EQ(figures->metrics().forced_writes, after_decision + 1);
  auto view = figures->view(10);
  EXPECT_EQ(view.metrics.heuristic_reports, 1u);
  ASSERT_EQ(view.heuristics.size(), 1u);
  EXPECT_EQ(view.heuristics[0].participant, "IOR:2");
  EXPECT_EQ(view.heuristics[0].heuristic, "HeuristicMixed");
  EXPECT_EQ(view.heuristics[0].key, key_hex);
  EXPECT_EQ(view.heuristics[0].otid, Recorder::otid_text(key));
  EXPECT_NE(view.heuristics[0].otid, "");

  // Every participant has the decision: no end, the heuristic keeps it.
  recorder->record_end(otid);
  EXPECT_FALSE(recorder->decided(key));
  view = figures->view(10);
  EXPECT_EQ(view.metrics.oldest_prepared_seconds, 0.0);
  EXPECT_EQ(view.metrics.in_doubt, 0u);
  EXPECT_EQ(view.metrics.heuristics_not_cleared, 1u);
  const std::uint64_t forced = figures->metrics().forced_writes;
  recorder.reset();
  // The figures outlive the recorder, with the log's last figures.
  EXPECT_GE(figures->metrics().forced_writes, forced);
  EXPECT_EQ(figures->metrics().heuristics_not_cleared, 1u);

  EXPECT_EQ(types(), (Types{Type::decision_commit, Type::heuristic, Type::decision_commit}));
  const std::string kept_payload = records()[1].payload;
  const auto h = ZV_OTS_Vesk_HeuristicRecord::decode(kept_payload);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->participant, "IOR:2");
  EXPECT_EQ(h->heuristic, "HeuristicMixed");
  EXPECT_EQ(records()[1].key, key);

  // After a restart: shown again, nothing to re-drive.
  recorder = open();
  EXPECT_TRUE(found.decisions().empty());
  view = recorder->figures()->view(10);
  EXPECT_EQ(view.metrics.in_doubt, 0u);
  ASSERT_EQ(view.heuristics.size(), 1u);
  EXPECT_EQ(view.heuristics[0].participant, "IOR:2");
  EXPECT_EQ(view.metrics.recovery_seconds, std::optional<double>(0.0));
  EXPECT_EQ(view.metrics.heuristic_reports, 0u);  // reports of this run only

  recorder->forget_heuristics(otid);
  EXPECT_EQ(recorder->figures()->metrics().heuristics_not_cleared, 0u);
  recorder.reset();
  // The end let the first run's segment go: what is left is what cleared it.
  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, Type::heuristic_forgotten);
  EXPECT_EQ(all[0].payload, kept_payload);
  EXPECT_EQ(all[1].type, Type::end);
  EXPECT_EQ(all[1].key, key);
  recorder = open();
  EXPECT_EQ(found.live_count(), 0u);
}

TEST_F(DecisionLogRecorder, ADecisionNotDeliveredIsReDrivenWithItsHeuristicShown) {
  auto recorder = open();
  ASSERT_EQ(recorder->record_commit(otid, {"IOR:1", "IOR:2"}), Recorded::kDurable);
  ASSERT_TRUE(recorder->record_heuristic(otid, "IOR:1", "HeuristicHazard"));
  // IOR:2 was out of reach: in doubt, no end.
  recorder->record_unreached(otid, 1);
  auto view = recorder->figures()->view(10);
  ASSERT_EQ(view.in_doubt.size(), 1u);
  EXPECT_EQ(view.in_doubt[0].state, "unreached");
  EXPECT_EQ(view.in_doubt[0].participants_left, 1u);
  EXPECT_EQ(view.in_doubt[0].key, key_hex);
  recorder.reset();

  recorder = open();
  ASSERT_EQ(found.decisions().size(), 1u);
  EXPECT_EQ(found.decisions()[0].participants, (std::vector<std::string>{"IOR:1", "IOR:2"}));
  EXPECT_TRUE(recorder->decided(key));
  view = recorder->figures()->view(10);
  ASSERT_EQ(view.in_doubt.size(), 1u);
  EXPECT_EQ(view.in_doubt[0].state, "re-driving");
  EXPECT_EQ(view.in_doubt[0].participants_left, 2u);
  EXPECT_EQ(view.heuristics.size(), 1u);
  EXPECT_FALSE(view.metrics.recovery_seconds);
  // The re-drive reaches everyone: recovered, the heuristic still kept.
  recorder->participants_left(key, 1);
  EXPECT_EQ(recorder->figures()->view(10).in_doubt[0].participants_left, 1u);
  recorder->record_end_of(key);
  view = recorder->figures()->view(10);
  EXPECT_EQ(view.metrics.in_doubt, 0u);
  EXPECT_TRUE(view.metrics.recovery_seconds);
  EXPECT_EQ(view.metrics.heuristics_not_cleared, 1u);
  recorder.reset();
  EXPECT_EQ(types().back(), Type::decision_commit);
  recorder = open();
  EXPECT_TRUE(found.decisions().empty());
  EXPECT_EQ(found.heuristics().size(), 1u);
}

TEST_F(DecisionLogRecorder, AHeuristicWithoutADecisionEndsWhenForgotten) {
  auto recorder = open();
  // A rollback's heuristic, or a subordinate's own: no decision recorded.
  ASSERT_TRUE(recorder->record_heuristic(otid, "IOR:sub", "HeuristicRollback"));
  recorder->subordinate_prepared(otid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(recorder->figures()->metrics().oldest_prepared_seconds, 0.002);
  recorder->subordinate_ended(otid);
  EXPECT_EQ(recorder->figures()->metrics().oldest_prepared_seconds, 0.0);
  recorder.reset();
  recorder = open();
  EXPECT_TRUE(found.only_heuristics(key));
  EXPECT_EQ(recorder->figures()->metrics().heuristics_not_cleared, 1u);
  recorder->forget_heuristics(otid);
  recorder->forget_heuristics(otid);  // nothing left: writes nothing
  recorder.reset();
  // (The heuristic's segment went with the end.)
  EXPECT_EQ(types(), (Types{Type::heuristic_forgotten, Type::end}));
  recorder = open();
  EXPECT_EQ(found.live_count(), 0u);
}

TEST_F(DecisionLogRecorder, AFencedLogKeepsNothingAndEndsNothing) {
  ZV_Test::FaultyLogFiles files;
  auto recorder = open(&files);
  auto figures = recorder->figures();
  ASSERT_EQ(recorder->record_commit(otid, {"IOR:1", "IOR:2"}), Recorded::kDurable);
  EXPECT_EQ(figures->metrics().forced_writes, static_cast<std::uint64_t>(files.fdatasyncs()));
  files.fail_write(EIO);
  // Not kept: the participant must not forget it.
  EXPECT_FALSE(recorder->record_heuristic(otid, "IOR:2", "HeuristicMixed"));
  EXPECT_TRUE(figures->metrics().log_fenced);
  EXPECT_EQ(figures->metrics().heuristics_not_cleared, 0u);
  EXPECT_EQ(figures->metrics().heuristic_reports, 1u);
  // Its end is not written: the next start asks the participants again.
  recorder->record_end(otid);
  auto view = figures->view(10);
  ASSERT_EQ(view.in_doubt.size(), 1u);
  EXPECT_EQ(view.in_doubt[0].state, "not durable");
  // A new decision is not written at all.
  const CosTransactions::otid_t other = ZV_Test::make_otid("tx-2");
  EXPECT_EQ(recorder->record_commit(other, {"IOR:3", "IOR:4"}), Recorded::kNotWritten);
  EXPECT_EQ(figures->metrics().in_doubt, 1u);
  recorder.reset();
  EXPECT_TRUE(figures->metrics().log_fenced);  // the last figures stay
  EXPECT_EQ(types(), (Types{Type::decision_commit}));
}

TEST_F(DecisionLogRecorder, ADecisionWhoseWriteFailsIsInDoubt) {
  ZV_Test::FaultyLogFiles files;
  auto recorder = open(&files);
  files.fail_fdatasync(EIO);
  EXPECT_EQ(recorder->record_commit(otid, {"IOR:1", "IOR:2"}), Recorded::kInDoubt);
  const auto view = recorder->figures()->view(10);
  ASSERT_EQ(view.in_doubt.size(), 1u);
  EXPECT_EQ(view.in_doubt[0].state, "not durable");
  EXPECT_EQ(view.in_doubt[0].participants_left, 2u);
  EXPECT_TRUE(view.metrics.log_fenced);
  EXPECT_EQ(view.metrics.forced_writes, 0u);
}

// outcome_of: what a participant asking about a transaction is told, from
// what became of its decision: committed while a durable decision is not
// ended, not known while a decision whose forced write failed may or may
// not be on disk, rolled back otherwise.
class DecisionLogRecorderOutcome : public ::testing::Test {
 protected:
  DecisionLogRecorderOutcome() {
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

// A decision that is its last resource's outcome: nobody who asks is told
// an outcome until it is known, and it is still so after a restart; the
// decision to commit supersedes it, an end ends it.
TEST_F(DecisionLogRecorder, ADecisionWaitingForItsLastResourceIsNotKnownUntilItIs) {
  const CosTransactions::otid_t committed = ZV_Test::make_otid("committed");
  const CosTransactions::otid_t rolled_back = ZV_Test::make_otid("rolled-back");
  const CosTransactions::otid_t waiting = ZV_Test::make_otid("waiting");
  {
    std::unique_ptr<Recorder> r = open();
    for (const auto* t : {&committed, &rolled_back, &waiting}) {
      EXPECT_EQ(r->record_last(*t, "IOR:last", {"IOR:p"}), Recorded::kDurable);
      EXPECT_EQ(r->outcome_of(Recorder::key(*t)), CosTransactions::StatusUnknown);
    }
    EXPECT_EQ(r->record_commit(committed, {"IOR:p"}), Recorded::kDurable);
    EXPECT_EQ(r->outcome_of(Recorder::key(committed)), CosTransactions::StatusCommitted);
    r->record_end(rolled_back);
    EXPECT_EQ(r->outcome_of(Recorder::key(rolled_back)), CosTransactions::StatusRolledBack);
  }
  std::unique_ptr<Recorder> r = open();
  ASSERT_EQ(found.last_decisions().size(), 1u);
  EXPECT_EQ(found.last_decisions()[0].key, Recorder::key(waiting));
  EXPECT_EQ(found.last_decisions()[0].last, "IOR:last");
  EXPECT_EQ(found.last_decisions()[0].participants, (std::vector<std::string>{"IOR:p"}));
  ASSERT_EQ(found.decisions().size(), 1u);
  EXPECT_EQ(found.decisions()[0].key, Recorder::key(committed));
  EXPECT_EQ(r->outcome_of(Recorder::key(waiting)), CosTransactions::StatusUnknown);
  EXPECT_EQ(r->outcome_of(Recorder::key(committed)), CosTransactions::StatusCommitted);
  EXPECT_EQ(r->outcome_of(Recorder::key(rolled_back)), CosTransactions::StatusRolledBack);
  // The re-driver learned that the last resource committed.
  EXPECT_TRUE(r->record_commit_of(Recorder::key(waiting), {"IOR:p"}));
  EXPECT_EQ(r->outcome_of(Recorder::key(waiting)), CosTransactions::StatusCommitted);
}

TEST_F(DecisionLogRecorderOutcome, TellsCommittedUntilTheEndThenRolledBack) {
  const CosTransactions::otid_t decided = ZV_Test::make_otid("decided");
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(decided)), CosTransactions::StatusRolledBack);
  EXPECT_EQ(m_recorder->record_commit(decided, {"IOR:a", "IOR:b"}), Recorded::kDurable);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(decided)), CosTransactions::StatusCommitted);
  m_recorder->record_end(decided);
  EXPECT_EQ(m_recorder->outcome_of(Recorder::key(decided)), CosTransactions::StatusRolledBack);
}

TEST_F(DecisionLogRecorderOutcome, ADecisionWhoseWriteFailedIsNotKnownNotPresumedRolledBack) {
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
