/*
 * Turns a snapshot or one lookup into JSON text. Small builders each make the value for one
 * record, and the two public functions put these together and send the result through the same
 * dump, so a transaction has the same fields in the full list as in an answer of its own. No state
 * is kept between calls.
 */
#include "http/TransactionsJson.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace W = ZV_OTS_Vesk_Watch;
using nlohmann::json;

namespace {

// The two optional durations start as null and are overwritten only when set, so their keys are
// present either way: an unset time left reads null, while 0 seconds left reads 0.
json live_json(const W::LiveTransaction& t) {
  json j{{"otid", t.otid},
         {"state", "live"},
         {"age_seconds", t.age_seconds},
         {"timeout_left_seconds", nullptr},
         {"status", t.status},
         {"has_resource", t.has_resource},
         {"synchronizations", t.synchronizations},
         {"imported", t.imported},
         {"completing_seconds", nullptr},
         {"past_timeout", t.past_timeout()},
         {"long_completing", t.long_completing()}};
  if (t.timeout_left_seconds) j["timeout_left_seconds"] = *t.timeout_left_seconds;
  if (t.completing_seconds) j["completing_seconds"] = *t.completing_seconds;
  return j;
}

json recent_json(const W::RecentOutcome& r) {
  // The conversion to double seconds keeps the fraction: 1500 ms after the epoch gives 1.5.
  const double ended_at =
      std::chrono::duration<double>(r.ended_at.time_since_epoch()).count();
  json j{{"otid", r.otid},
         {"state", "ended"},
         {"sequence", r.sequence},
         {"outcome", W::outcome_name(r.outcome)},
         {"cause", nullptr},
         {"why", r.why},
         {"duration_seconds", r.duration_seconds},
         {"ended_at_unix_seconds", ended_at},
         {"imported", r.imported}};
  // Without a rollback cause the null stays, so a reader need not know a name for "none".
  if (r.cause != W::RollbackCause::none) j["cause"] = W::cause_name(r.cause);
  return j;
}

double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// in_doubt_count comes from the metrics, while in_doubt is the array of entries filled below;
// neither is derived from the other. The arrays are created up front so that an empty list reads
// [] and not null.
json two_phase_json(const W::TwoPhaseView& v) {
  const W::TwoPhaseMetrics& m = v.metrics;
  json j{{"forced_writes", m.forced_writes},
         {"log_fenced", m.log_fenced},
         {"in_doubt_count", m.in_doubt},
         {"heuristics_not_cleared", m.heuristics_not_cleared},
         {"heuristic_reports", m.heuristic_reports},
         {"oldest_prepared_seconds", m.oldest_prepared_seconds},
         {"recovery_seconds", nullptr},
         {"in_doubt", json::array()},
         {"heuristics", json::array()}};
  if (m.recovery_seconds) j["recovery_seconds"] = *m.recovery_seconds;
  for (const W::InDoubtTransaction& t : v.in_doubt) {
    // A braced list of pairs that each begin with a string becomes one object in nlohmann-json, so
    // this appends a single entry, not an array of arrays.
    j["in_doubt"].push_back({{"otid", t.otid},
                             {"key", t.key},
                             {"age_seconds", t.age_seconds},
                             {"participants_left", t.participants_left},
                             {"state", t.state}});
  }
  for (const W::OutstandingHeuristic& h : v.heuristics) {
    j["heuristics"].push_back({{"otid", h.otid},
                               {"key", h.key},
                               {"participant", h.participant},
                               {"heuristic", h.heuristic},
                               {"reported_at_unix_seconds", unix_seconds(h.reported_at)}});
  }
  return j;
}

// The replace handler matters: with the library's default, a string that is not valid UTF-8 would
// make dump throw, and one odd otid would cost the whole answer.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace

namespace ZV_OTS_Vesk_TransactionsJson {

std::string all(const W::Snapshot& s) {
  const W::Counters& c = s.counters;
  json refused = json::object();
  // The index serves both as array position and, cast, as enum value, so the enumerators must run
  // from 0 without gaps, in the order of the counters. Each name must also be distinct, or a later
  // count would replace an earlier one.
  for (std::size_t r = 0; r < W::kRefusalCount; ++r) {
    refused[W::refusal_name(static_cast<W::Refusal>(r))] = c.refused[r];
  }
  json limited = json::object();
  for (std::size_t l = 0; l < W::kLimitCount; ++l) {
    limited[W::limit_name(static_cast<W::Limit>(l))] = c.limit_refused[l];
  }
  // live_count is the counter, not the length of the live array, so the two can differ when
  // live_truncated is set.
  json j{{"counters",
          {{"created", c.created},
           {"committed", c.committed},
           {"rolled_back", {{"call", c.rolled_back_call},
                            {"timeout", c.rolled_back_timeout},
                            {"failure", c.rolled_back_failure}}},
           {"heuristic", c.heuristic},
           {"unknown_outcome", c.unknown},
           {"imports", c.imports},
           {"superiors_gone", c.superiors_gone},
           {"registrations_refused", refused},
           {"limit_refusals", limited},
           {"imports_refused", c.imports_refused},
           {"interposed_resources_live", c.interposed_live}}},
         {"live_count", c.live},
         {"live_truncated", s.live_truncated},
         {"live", json::array()},
         {"recent", json::array()}};
  for (const W::LiveTransaction& t : s.live) j["live"].push_back(live_json(t));
  for (const W::RecentOutcome& r : s.recent) j["recent"].push_back(recent_json(r));
  // With two-phase commit off the key is absent, not null.
  if (s.two_phase.metrics.on) j["two_phase"] = two_phase_json(s.two_phase);
  return dump(j);
}

// Live is tried first, so it wins should a lookup hold both; the empty result is what the endpoint
// turns into a 404.
std::optional<std::string> one(const W::Lookup& found) {
  if (found.live) return dump(live_json(*found.live));
  if (found.ended) return dump(recent_json(*found.ended));
  return std::nullopt;
}

}  // namespace ZV_OTS_Vesk_TransactionsJson
