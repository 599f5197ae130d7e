// What the service and the operator's tool read from a decision log's live
// records (plugin/RecoveredLog.h), and the heuristic records' payload
// (plugin/HeuristicRecord.h): which decisions are re-driven, which
// heuristics are shown until cleared, and payloads a damaged or forged log
// could hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "plugin/DecisionLogRecorder.h"
#include "plugin/HeuristicRecord.h"
#include "plugin/RecoveredLog.h"

namespace {

using Record = ZV_OTS_Vesk_LogRecord;
using Type = ZV_OTS_Vesk_LogRecord::Type;
using Strings = std::vector<std::string>;

std::string heuristic_payload(const std::string& participant, const char* name = "HeuristicMixed") {
  ZV_OTS_Vesk_HeuristicRecord h;
  h.participant = participant;
  h.heuristic = name;
  h.reported_us = 1700000000000000;
  return h.encode();
}

Record decision(const std::string& key, const Strings& participants, std::int64_t at = 10) {
  return Record{Type::decision_commit, key, ZV_OTS_Vesk_DecisionLogRecorder::payload(participants), at};
}
Record heuristic(const std::string& key, const std::string& participant) {
  return Record{Type::heuristic, key, heuristic_payload(participant), 20};
}
Record forgotten(const std::string& key, const std::string& payload) {
  return Record{Type::heuristic_forgotten, key, payload, 30};
}
Record of(Type type, const std::string& key, const std::string& payload = "") {
  return Record{type, key, payload, 40};
}

struct Case {
  const char* name;
  std::vector<Record> records;
  std::vector<std::pair<std::string, Strings>> decisions;  // to re-drive, with whom
  Strings heuristics;                                      // participants ("?" unreadable)
  Strings live;
  Strings only_heuristics;  // of the live keys, those nothing but heuristics keep
};

const Case kCases[] = {
    {"ADecisionToTell", {decision("K", {"p1", "p2"})}, {{"K", {"p1", "p2"}}}, {}, {"K"}, {}},
    {"AnEndEndsEverythingBeforeIt", {decision("K", {"p1"}), heuristic("K", "p1"), of(Type::end, "K")},
     {}, {}, {}, {}},
    {"RecordsAfterAnEndStandAlone",
     {decision("K", {"p1"}), of(Type::end, "K"), heuristic("K", "p1")}, {}, {"p1"}, {"K"}, {"K"}},
    // Every participant had the decision: nothing to re-drive, the
    // heuristic still shown.
    {"DeliveredWithAHeuristic",
     {decision("K", {"p1", "p2"}), heuristic("K", "p2"), decision("K", {})}, {}, {"p2"}, {"K"},
     {"K"}},
    {"NotDeliveredWithAHeuristic", {decision("K", {"p1", "p2"}), heuristic("K", "p2")},
     {{"K", {"p1", "p2"}}}, {"p2"}, {"K"}, {}},
    // A forgotten record clears the heuristic with its payload only.
    {"ForgottenClearsItsOwnPayload",
     {heuristic("K", "p1"), heuristic("K", "p2"), forgotten("K", heuristic_payload("p1")),
      forgotten("K", "forged"), forgotten("K", heuristic_payload("p2", "HeuristicHazard"))},
     {}, {"p2"}, {"K"}, {"K"}},
    // Delivered and every heuristic forgotten, but its end lost: finished
    // by the re-driver at once.
    {"DeliveredAndForgottenIsEndedAtOnce",
     {decision("K", {"p1"}), heuristic("K", "p1"), decision("K", {}),
      forgotten("K", heuristic_payload("p1"))},
     {{"K", {}}}, {}, {"K"}, {"K"}},
    {"AnUnreadableDecisionIsEndedAtOnce", {of(Type::decision_commit, "K", "\x01garbage")},
     {{"K", {}}}, {}, {"K"}, {"K"}},
    {"AnUnreadableHeuristicIsStillShown", {of(Type::heuristic, "K", std::string("h\0z", 3))}, {},
     {"?"}, {"K"}, {"K"}},
    {"ARecordOfAnotherKindKeepsTheKey", {of(Type::prepared, "K", "superior"), heuristic("K", "p1")},
     {}, {"p1"}, {"K"}, {}},
    // Decisions in the order of their keys' first record, heuristics in log
    // order.
    {"OrderIsTheLogs",
     {decision("B", {"pb"}), heuristic("A", "a1"), decision("A", {"pa"}), heuristic("B", "b1"),
      heuristic("A", "a2")},
     {{"B", {"pb"}}, {"A", {"pa"}}}, {"a1", "b1", "a2"}, {"A", "B"}, {}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Reading : public ::testing::TestWithParam<Case> {};

TEST_P(Reading, SaysWhatToReDriveAndWhatToShow) {
  const Case& c = GetParam();
  const ZV_OTS_Vesk_RecoveredLog r = ZV_OTS_Vesk_RecoveredLog::read(c.records);
  std::vector<std::pair<std::string, Strings>> decisions;
  for (const auto& d : r.decisions()) decisions.emplace_back(d.key, d.participants);
  EXPECT_EQ(decisions, c.decisions);
  Strings heuristics;
  for (const auto& h : r.heuristics()) {
    heuristics.push_back(h.readable ? h.record.participant : "?");
    EXPECT_EQ(h.readable, h.record.heuristic != "unreadable");
  }
  EXPECT_EQ(heuristics, c.heuristics);
  EXPECT_EQ(r.live_count(), c.live.size());
  for (const std::string& k : c.live) {
    EXPECT_TRUE(r.live(k)) << k;
    const bool only = std::find(c.only_heuristics.begin(), c.only_heuristics.end(), k) !=
                      c.only_heuristics.end();
    EXPECT_EQ(r.only_heuristics(k), only) << k;
  }
  EXPECT_FALSE(r.live("nobody"));
  EXPECT_FALSE(r.only_heuristics("nobody"));
}

INSTANTIATE_TEST_SUITE_P(Table, Reading, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoveredLog, ADecisionIsAsOldAsItsFirstRecord) {
  const ZV_OTS_Vesk_RecoveredLog r = ZV_OTS_Vesk_RecoveredLog::read(
      {decision("K", {"p1", "p2"}, 111), decision("K", {"p2"}, 222)});
  ASSERT_EQ(r.decisions().size(), 1u);
  EXPECT_EQ(r.decisions()[0].decided_us, 111);
  EXPECT_EQ(r.decisions()[0].participants, (Strings{"p2"}));  // the latest list
}

// A decision that is its last resource's outcome waits for that resource
// (which is asked first) until a decision to commit supersedes it or an
// end ends it; one whose payload cannot be read names nobody to ask and
// stays live for an operator.
TEST(RecoveredLog, ALastResourceRecordWaitsForItsOutcome) {
  const auto last = [](const std::string& key, const Strings& fields) {
    return Record{Type::last_resource, key, ZV_OTS_Vesk_DecisionLogRecorder::payload(fields), 5};
  };
  const struct {
    const char* name;
    std::vector<Record> records;
    std::size_t lasts;  // waiting for their last resource
    std::size_t decisions;
    std::size_t live;
  } rows[] = {
      {"Waits", {last("K", {"L", "p1", "p2"})}, 1, 0, 1},
      {"ACommitSupersedesIt", {last("K", {"L", "p1"}), decision("K", {"p1"})}, 0, 1, 1},
      {"AnEndEndsIt", {last("K", {"L", "p1"}), of(Type::end, "K")}, 0, 0, 0},
      {"Unreadable", {of(Type::last_resource, "K", "\x01")}, 0, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ZV_OTS_Vesk_RecoveredLog found = ZV_OTS_Vesk_RecoveredLog::read(row.records);
    EXPECT_EQ(found.last_decisions().size(), row.lasts);
    EXPECT_EQ(found.decisions().size(), row.decisions);
    EXPECT_EQ(found.live_count(), row.live);
    EXPECT_FALSE(found.only_heuristics("K"));
  }
  const ZV_OTS_Vesk_RecoveredLog found =
      ZV_OTS_Vesk_RecoveredLog::read({last("K", {"L", "p1", "p2"})});
  ASSERT_EQ(found.last_decisions().size(), 1u);
  EXPECT_EQ(found.last_decisions()[0].last, "L");
  EXPECT_EQ(found.last_decisions()[0].participants, (Strings{"p1", "p2"}));
  EXPECT_EQ(found.last_decisions()[0].recorded_us, 5);
}

TEST(HeuristicRecord, ReadsBackOnlyWhatItWrote) {
  ZV_OTS_Vesk_HeuristicRecord h;
  h.participant = std::string("IOR:\x00\xff<script>", 13);
  h.heuristic = "HeuristicRollback";
  h.reported_us = -5;  // any time survives the trip
  const std::string good = h.encode();
  const auto back = ZV_OTS_Vesk_HeuristicRecord::decode(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->participant, h.participant);
  EXPECT_EQ(back->heuristic, h.heuristic);
  EXPECT_EQ(back->reported_us, h.reported_us);
  // A name that is none of the four is kept as an outcome nobody can name.
  h.heuristic = "HeuristicWhatever";
  EXPECT_EQ(ZV_OTS_Vesk_HeuristicRecord::decode(h.encode())->heuristic, "HeuristicHazard");

  std::string bad_code = good;
  bad_code[4 + 13] = 9;
  std::string zero_code = good;
  zero_code[4 + 13] = 0;
  std::string too_long = good;
  too_long[3] = 100;
  const struct {
    const char* name;
    std::string payload;
  } refused[] = {
      {"empty", ""},
      {"length only", good.substr(0, 4)},
      {"cut in the participant", good.substr(0, 10)},
      {"cut in the time", good.substr(0, good.size() - 1)},
      {"a byte too many", good + "x"},
      {"a length past the end", too_long},
      {"an unknown heuristic", bad_code},
      {"heuristic zero", zero_code},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(ZV_OTS_Vesk_HeuristicRecord::decode(r.payload));
  }
}

}  // namespace
