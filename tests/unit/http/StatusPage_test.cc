// The status page, the JSON of a snapshot and of one transaction: hostile otids come out
// escaped, late and slow transactions are marked, outcomes are named; with two-phase
// commit the decisions in doubt and the heuristics not cleared are shown (hostile texts
// from the decision log escaped too), and without it nothing of them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "http/StatusPage.h"
#include "http/TransactionsJson.h"

namespace {

namespace W = ZV_OTS_Vesk_Watch;

// Shared by the page and JSON tests, which pick its entries by position: live[0] is past its
// time-out, live[1] has been completing too long. The two-phase part keeps its defaults, so this
// also serves as the snapshot with the mode off.
W::Snapshot hostile_snapshot() {
  W::Snapshot s;
  s.counters.live = 2;
  W::LiveTransaction late;
  late.otid = "<script>alert(1)</script>\"'&/ZV";
  // Negative means the time-out has passed, here 3 seconds ago; the tests expect the late row and
  // past_timeout from it.
  late.timeout_left_seconds = -3;
  late.status = "Active";
  W::LiveTransaction slow;
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x7f
  // and the b would be read as one escape, 7fb.
  slow.otid = std::string("a\x01\x7f" "b/ZV");
  // One above the limit, taken from the constant so that the entry stays slow if the limit
  // changes.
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
  // The title passed in is itself markup. The page's own title tag may stand, so the last pattern
  // looks for that tag followed directly by another opening bracket, which shows up only if the
  // argument went in unescaped.
  for (const char* raw : {"<script>", "<img", "<b>time-out", "\x01", "\x7f", "<title><"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;/ZV"), std::string::npos);
  // Links carry the otid percent-encoded.
  EXPECT_NE(page.find("href=\"/transactions/%3Cscript%3Ealert%281%29%3C%2Fscript%3E"),
            std::string::npos);
  // Stricter than the pattern in the loop: with no closing bracket it also catches a script tag
  // with attributes, so the page can't have a script element of its own either.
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
  // Parsing undoes the JSON escapes, so the otid must come back exactly as it was set, with no
  // HTML escaping in it.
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
    // Stops the test on a mismatch, so past the next line the optional holds a document and can be
    // dereferenced.
    ASSERT_EQ(one.has_value(), c.state != nullptr);
    if (!one) continue;
    const nlohmann::json j = nlohmann::json::parse(*one);
    EXPECT_EQ(j.at("state"), c.state);
    EXPECT_EQ(j.at("otid"), c.otid);
  }
  // Bytes that are not UTF-8 do not break the document.
  W::Snapshot bad = s;
  // Neither 0xff nor 0xfe can occur in UTF-8, and nlohmann's dump throws on such bytes unless told
  // to replace or ignore them.
  bad.live[0].otid = "\xff\xfe/ZV";
  const std::string text = ZV_OTS_Vesk_TransactionsJson::all(bad);
  EXPECT_NO_THROW(static_cast<void>(nlohmann::json::parse(text)));
}

// Adds the two-phase part to the hostile snapshot through a reference into it. The recovery time
// stays unset, which the page must show as under way and the JSON as null.
W::Snapshot two_phase_snapshot() {
  W::Snapshot s = hostile_snapshot();
  W::TwoPhaseView& t = s.two_phase;
  t.metrics.on = true;
  t.metrics.in_doubt = 2;  // one more than listed
  t.metrics.heuristics_not_cleared = 1;
  t.metrics.forced_writes = 17;
  t.metrics.log_fenced = true;
  t.metrics.oldest_prepared_seconds = 3.5;
  W::InDoubtTransaction d;
  d.otid = "<script>doubt()</script>";
  d.key = "00ab";
  d.age_seconds = 3.5;
  d.participants_left = 2;
  d.state = "re-driving";
  t.in_doubt = {d};
  W::OutstandingHeuristic h;
  h.otid = "tx/ZV";
  h.key = "01cd";
  // 21 characters of markup and 100 letters make it long enough to be cut on the page; the last
  // two bytes test invalid UTF-8 and a control character.
  h.participant = "<img src=x onerror=y>" + std::string(100, 'A') + "\xff\x01";
  h.heuristic = "<b>HeuristicMixed</b>";
  // A fixed instant, so both forms can be compared exactly: 1700000000 seconds after the Unix
  // epoch is 2023-11-14 22:13:20 UTC.
  h.reported_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  t.heuristics = {h};
  return s;
}

TEST(StatusPage, ShowsTwoPhaseCommitOnlyWithTheModeOn) {
  const std::string off = ZV_OTS_Vesk_StatusPage::render(hostile_snapshot(), "t");
  for (const char* id : {"two-phase", "in-doubt", "heuristics", "Two-phase commit"}) {
    EXPECT_EQ(off.find(id), std::string::npos) << id;
  }

  const std::string page = ZV_OTS_Vesk_StatusPage::render(two_phase_snapshot(), "t");
  for (const char* raw : {"<script>doubt", "<img", "<b>Heuristic", "\x01"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("id=\"two-phase\""), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;doubt()&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("<td>re-driving</td>"), std::string::npos);
  EXPECT_NE(page.find("Only the oldest 1 are shown."), std::string::npos);  // 2 in doubt, 1 listed
  // With the brackets the word must be the whole text of an element, so a mention within a
  // sentence does not count.
  EXPECT_NE(page.find(">fenced<"), std::string::npos);
  EXPECT_NE(page.find(">under way<"), std::string::npos);  // no recovery time yet
  EXPECT_NE(page.find("&lt;b&gt;HeuristicMixed&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("2023-11-14 22:13:20 UTC"), std::string::npos);
  // The reference is cut on the page, whole (escaped) in its title.
  EXPECT_NE(page.find("title=\"&lt;img src=x onerror=y&gt;" + std::string(100, 'A')),
            std::string::npos);
  // The 21 characters of markup plus 27 letters make 48 before the dots. Each entity counts as the
  // one character it stands for, so the cut can't fall inside an entity.
  EXPECT_NE(page.find("&lt;img src=x onerror=y&gt;" + std::string(27, 'A') + "...</td>"),
            std::string::npos);
  EXPECT_NE(page.find("ots-vesk-log forget-heuristic"), std::string::npos);
}

TEST(TransactionsJson, CarriesTwoPhaseCommitOnlyWithTheModeOn) {
  const nlohmann::json off = nlohmann::json::parse(ZV_OTS_Vesk_TransactionsJson::all(hostile_snapshot()));
  EXPECT_FALSE(off.contains("two_phase"));

  const W::Snapshot s = two_phase_snapshot();
  const nlohmann::json j = nlohmann::json::parse(ZV_OTS_Vesk_TransactionsJson::all(s)).at("two_phase");
  EXPECT_EQ(j.at("forced_writes"), 17);
  EXPECT_EQ(j.at("log_fenced"), true);
  // The count comes from the metrics, not from the length of the list: 2 here, while the array
  // checked below holds 1.
  EXPECT_EQ(j.at("in_doubt_count"), 2);
  EXPECT_EQ(j.at("heuristics_not_cleared"), 1);
  EXPECT_EQ(j.at("oldest_prepared_seconds"), 3.5);
  // The key must be present with a null value, since at() throws when it is missing.
  EXPECT_TRUE(j.at("recovery_seconds").is_null());
  ASSERT_EQ(j.at("in_doubt").size(), 1u);
  EXPECT_EQ(j.at("in_doubt").at(0).at("otid"), s.two_phase.in_doubt[0].otid);
  EXPECT_EQ(j.at("in_doubt").at(0).at("key"), "00ab");
  EXPECT_EQ(j.at("in_doubt").at(0).at("participants_left"), 2);
  EXPECT_EQ(j.at("in_doubt").at(0).at("state"), "re-driving");
  ASSERT_EQ(j.at("heuristics").size(), 1u);
  const nlohmann::json& h = j.at("heuristics").at(0);
  EXPECT_EQ(h.at("key"), "01cd");
  EXPECT_EQ(h.at("heuristic"), "<b>HeuristicMixed</b>");
  EXPECT_EQ(h.at("reported_at_unix_seconds"), 1700000000.0);
  // The whole reference, its bytes that are not UTF-8 replaced.
  const std::string participant = h.at("participant");
  // Searching backwards from position 0 can match only at the start, so 0 means the text begins
  // with the uncut reference.
  EXPECT_EQ(participant.rfind("<img src=x onerror=y>" + std::string(100, 'A'), 0), 0u);
  // These three bytes are U+FFFD, the Unicode replacement character, in UTF-8; it stands in for
  // the 0xff.
  EXPECT_NE(participant.find("\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
