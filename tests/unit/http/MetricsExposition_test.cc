// The Prometheus exposition of a watch's metrics: the two-phase series are
// there only with the mode on, each with its value, and the recovery time
// only once the recovery is over; without the mode the exposition is what
// it always was.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "http/MetricsExposition.h"

namespace {

namespace W = ZV_OTS_Vesk_Watch;

const char* const kTwoPhaseSeries[] = {
    "ots_vesk_decision_log_forced_writes_total", "ots_vesk_decision_log_fenced",
    "ots_vesk_transactions_in_doubt",            "ots_vesk_heuristics_not_cleared",
    "ots_vesk_heuristic_reports_total",          "ots_vesk_oldest_prepared_seconds",
    "ots_vesk_recovery_seconds",
};

W::Metrics metrics() {
  W::Metrics m;
  m.completion_seconds.counts.assign(1, 0);
  m.lifetime_seconds.counts.assign(1, 0);
  return m;
}

// The sample lines of `text` (no comments).
std::vector<std::string> samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

bool has_sample(const std::string& text, const std::string& line) {
  for (const std::string& s : samples(text)) {
    if (s == line) return true;
  }
  return false;
}

TEST(MetricsExposition, TwoPhaseSeriesOnlyWithTheModeOn) {
  const std::string off = ZV_OTS_Vesk_MetricsExposition::render(metrics());
  for (const char* name : kTwoPhaseSeries) EXPECT_EQ(off.find(name), std::string::npos) << name;
  EXPECT_TRUE(has_sample(off, "ots_vesk_transactions_live 0"));

  W::Metrics m = metrics();
  W::TwoPhaseMetrics& t = m.two_phase;
  t.on = true;
  t.forced_writes = 41;
  t.log_fenced = true;
  t.in_doubt = 3;
  t.heuristics_not_cleared = 2;
  t.heuristic_reports = 5;
  t.oldest_prepared_seconds = 12.5;
  std::string on = ZV_OTS_Vesk_MetricsExposition::render(m);
  for (const char* line :
       {"ots_vesk_decision_log_forced_writes_total 41", "ots_vesk_decision_log_fenced 1",
        "ots_vesk_transactions_in_doubt 3", "ots_vesk_heuristics_not_cleared 2",
        "ots_vesk_heuristic_reports_total 5", "ots_vesk_oldest_prepared_seconds 12.5"}) {
    EXPECT_TRUE(has_sample(on, line)) << line << "\n" << on;
  }
  EXPECT_NE(on.find("# TYPE ots_vesk_decision_log_forced_writes_total counter"), std::string::npos);
  EXPECT_NE(on.find("# TYPE ots_vesk_transactions_in_doubt gauge"), std::string::npos);
  // Under way: no recovery time at all, rather than a made-up one.
  EXPECT_EQ(on.find("ots_vesk_recovery_seconds"), std::string::npos);
  t.recovery_seconds = 0.75;
  on = ZV_OTS_Vesk_MetricsExposition::render(m);
  EXPECT_TRUE(has_sample(on, "ots_vesk_recovery_seconds 0.75")) << on;
  // Everything the mode off shows is still there, unchanged.
  for (const std::string& line : samples(off)) EXPECT_TRUE(has_sample(on, line)) << line;
}

}  // namespace
