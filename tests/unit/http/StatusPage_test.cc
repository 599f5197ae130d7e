// The status page, the JSON of a snapshot and of one transaction: hostile otids come out
// escaped, late and slow transactions are marked, outcomes are named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "http/StatusPage.h"
#include "http/TransactionsJson.h"

namespace {

namespace W = ZV_OTS_Vesk_Watch;

W::Snapshot hostile_snapshot() {
  W::Snapshot s;
  s.counters.live = 2;
  W::LiveTransaction late;
  late.otid = "<script>alert(1)</script>\"'&/ZV";
  late.timeout_left_seconds = -3;
  late.status = "Active";
  W::LiveTransaction slow;
  slow.otid = std::string("a\x01\x7f" "b/ZV");
  slow.completing_seconds = W::kLongCompletionSeconds + 1;
  slow.status = "Committing";
  s.live = {late, slow};
  W::RecentOutcome r;
  r.otid = "<img src=x onerror=y>";
  r.outcome = W::Outcome::rolled_back;
  r.cause = W::RollbackCause::timeout;
  r.why = "<b>time-out</b>";
  s.recent = {r};
  s.recent_capacity = 10;
  return s;
}

TEST(StatusPage, EscapesEveryTextFromTheService) {
  const std::string page = ZV_OTS_Vesk_StatusPage::render(hostile_snapshot(), "<title>");
  for (const char* raw : {"<script>", "<img", "<b>time-out", "\x01", "\x7f", "<title><"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;/ZV"), std::string::npos);
  // Links carry the otid percent-encoded.
  EXPECT_NE(page.find("href=\"/transactions/%3Cscript%3Ealert%281%29%3C%2Fscript%3E"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(StatusPage, MarksLateAndSlowTransactionsAndNamesOutcomes) {
  const std::string page = ZV_OTS_Vesk_StatusPage::render(hostile_snapshot(), "t");
  EXPECT_NE(page.find("<tr class=\"late\">"), std::string::npos);
  EXPECT_NE(page.find("past time-out"), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"slow\">"), std::string::npos);
  EXPECT_NE(page.find("completing for long"), std::string::npos);
  EXPECT_NE(page.find("rolled_back (timeout)"), std::string::npos);
  EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos);
}

TEST(TransactionsJson, ListsAndFindsTransactions) {
  const W::Snapshot s = hostile_snapshot();
  const nlohmann::json all = nlohmann::json::parse(ZV_OTS_Vesk_TransactionsJson::all(s));
  EXPECT_EQ(all.at("live_count"), 2);
  EXPECT_EQ(all.at("live").at(0).at("otid"), s.live[0].otid);
  EXPECT_EQ(all.at("live").at(0).at("past_timeout"), true);
  EXPECT_EQ(all.at("live").at(1).at("long_completing"), true);
  EXPECT_EQ(all.at("recent").at(0).at("cause"), "timeout");

  // One looked-up transaction: live, ended, or neither.
  struct Case {
    const char* name;
    W::Lookup found;
    const char* state;  // nullptr: no document
    std::string otid;
  } cases[] = {
      {"live", W::Lookup{s.live[0], std::nullopt}, "live", s.live[0].otid},
      {"ended", W::Lookup{std::nullopt, s.recent[0]}, "ended", s.recent[0].otid},
      {"neither", W::Lookup{}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one = ZV_OTS_Vesk_TransactionsJson::one(c.found);
    ASSERT_EQ(one.has_value(), c.state != nullptr);
    if (!one) continue;
    const nlohmann::json j = nlohmann::json::parse(*one);
    EXPECT_EQ(j.at("state"), c.state);
    EXPECT_EQ(j.at("otid"), c.otid);
  }
  // Bytes that are not UTF-8 do not break the document.
  W::Snapshot bad = s;
  bad.live[0].otid = "\xff\xfe/ZV";
  EXPECT_NO_THROW(nlohmann::json::parse(ZV_OTS_Vesk_TransactionsJson::all(bad)));
}

}  // namespace
