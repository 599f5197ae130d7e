/*
 * Turns one set of metrics into Prometheus text by filling a registry and serializing it. The
 * registry is local to render and starts empty, so nothing is carried from one call to the next: a
 * counter goes from 0 to its total in a single step, and the running totals stay with the caller.
 * The small helpers register series without labels; the families split by cause, reason or limit
 * are built in render, which adds their labelled children one after another. A series has to be
 * registered before the final Collect to appear in the text.
 */
#include "http/MetricsExposition.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace W = ZV_OTS_Vesk_Watch;

namespace ZV_OTS_Vesk_MetricsExposition {

// On its own, const at namespace scope would give this pointer internal linkage; the extern
// declaration in the included header is what lets other sources link to it.
const char* const CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// Raises a new series without labels from 0 to `value`. Call it once per name and registry:
// counters only go up, so a second call cannot replace the first value. The cast to double is
// exact up to 2^53.
void counter(prometheus::Registry& registry, const std::string& name, const std::string& help,
             std::uint64_t value) {
  prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({}).Increment(
      static_cast<double>(value));
}

// `h.counts` holds observations per bucket, not running totals, and needs one entry more than
// `h.bounds`, for the bucket above the last bound; ObserveMultiple throws on another size. The
// library accumulates when it collects: bounds {0.1, 1} with counts {3, 2, 1} come out as buckets
// of 3, 5 and 6.
void histogram(prometheus::Registry& registry, const std::string& name, const std::string& help,
               const W::Histogram& h) {
  // ObserveMultiple takes doubles, so the counts are converted; the sum is passed separately
  // because bucket counts cannot give it back.
  std::vector<double> increments(h.counts.begin(), h.counts.end());
  prometheus::BuildHistogram()
      .Name(name)
      .Help(help)
      .Register(registry)
      .Add({}, h.bounds)
      .ObserveMultiple(increments, h.sum);
}

// For values that may fall as well as rise: Set overwrites, where the counter helper adds.
void gauge(prometheus::Registry& registry, const std::string& name, const std::string& help,
           double value) {
  prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
}

// The two-phase series, only with the mode on.
void two_phase(prometheus::Registry& registry, const W::TwoPhaseMetrics& t) {
  counter(registry, "ots_vesk_decision_log_forced_writes_total",
          "Flushes of the decision log that succeeded (fdatasync calls), each making every "
          "record written before it durable.",
          t.forced_writes);
  // The flag becomes 1 or 0, so that an alert can compare it like any number.
  gauge(registry, "ots_vesk_decision_log_fenced",
        "1 once a write or flush of the decision log failed: nothing is written any more and "
        "new two-phase commits roll back.",
        t.log_fenced ? 1 : 0);
  gauge(registry, "ots_vesk_transactions_in_doubt",
        "Decisions to commit without their end record that no completion is sending now: being "
        "re-driven after a restart, or left by a participant that could not be reached.",
        static_cast<double>(t.in_doubt));
  gauge(registry, "ots_vesk_heuristics_not_cleared",
        "Heuristic outcomes kept in the decision log that nobody has cleared yet "
        "(ots-vesk-log forget-heuristic).",
        static_cast<double>(t.heuristics_not_cleared));
  counter(registry, "ots_vesk_heuristic_reports_total",
          "Heuristic outcomes that participants reported in a second phase (each report once).",
          t.heuristic_reports);
  gauge(registry, "ots_vesk_oldest_prepared_seconds",
        "Age of the oldest transaction decided or being decided and not ended, or of a "
        "subordinate waiting for its superior's decision; 0 when there is none.",
        t.oldest_prepared_seconds);
  // `recovery_seconds` is empty until recovery has ended. The series is left out until then, as a
  // 0 would read as a recovery that took no time.
  if (t.recovery_seconds) {
    gauge(registry, "ots_vesk_recovery_seconds",
          "Seconds from the start until every decision found in the decision log at start was "
          "resolved (absent until then).",
          *t.recovery_seconds);
  }
}

}  // namespace

std::string render(const W::Metrics& metrics) {
  const W::Counters& c = metrics.counters;
  prometheus::Registry registry;
  counter(registry, "ots_vesk_transactions_created_total",
          "Transactions begun by create or imported by recreate.", c.created);
  counter(registry, "ots_vesk_transactions_committed_total",
          "Transactions that ended committed.", c.committed);
  // The reference is to a family that `registry` owns, so it must not outlive that local. The
  // counter helper cannot serve here, since it adds a single child with no labels.
  auto& rolled_back = prometheus::BuildCounter()
                          .Name("ots_vesk_transactions_rolled_back_total")
                          .Help("Transactions that ended rolled back, by cause: call (rollback "
                                "was asked for), timeout, failure (a commit that could not "
                                "commit).")
                          .Register(registry);
  // The three causes are added even when their count is 0; summing over `cause` gives the total
  // rolled back.
  rolled_back.Add({{"cause", "call"}}).Increment(static_cast<double>(c.rolled_back_call));
  rolled_back.Add({{"cause", "timeout"}}).Increment(static_cast<double>(c.rolled_back_timeout));
  rolled_back.Add({{"cause", "failure"}}).Increment(static_cast<double>(c.rolled_back_failure));
  counter(registry, "ots_vesk_transactions_heuristic_total",
          "Transactions whose resource reported a heuristic outcome.", c.heuristic);
  counter(registry, "ots_vesk_transactions_unknown_outcome_total",
          "Transactions whose resource left the outcome unknown.", c.unknown);
  counter(registry, "ots_vesk_imports_total",
          "Foreign transactions imported by recreate (subordinates made).", c.imports);
  counter(registry, "ots_vesk_superiors_gone_total",
          "Superiors that an interposed resource's ping found gone (subordinate rolled back).",
          c.superiors_gone);
  auto& refused = prometheus::BuildCounter()
                      .Name("ots_vesk_registrations_refused_total")
                      .Help("Refused register_resource and register_synchronization calls, by "
                            "reason.")
                      .Register(registry);
  // The index doubles as the enum value, so the enumerators have to run from 0 to kRefusalCount -
  // 1 without gaps, in the order of `c.refused`. The names must differ too: two equal ones would
  // share a child and merge their counts.
  for (std::size_t r = 0; r < W::kRefusalCount; ++r) {
    refused.Add({{"reason", W::refusal_name(static_cast<W::Refusal>(r))}})
        .Increment(static_cast<double>(c.refused[r]));
  }
  auto& limited = prometheus::BuildCounter()
                      .Name("ots_vesk_limit_refusals_total")
                      .Help("Requests refused because they would pass a limit, by the limit's "
                            "setting: max_transactions (create, recreate), "
                            "max_synchronizations (register_synchronization), "
                            "max_transaction_timeout (create).")
                      .Register(registry);
  // Same scheme as the refusal reasons. The help text above spells out the limits by hand, so a
  // new enumerator needs its setting added there as well.
  for (std::size_t l = 0; l < W::kLimitCount; ++l) {
    limited.Add({{"limit", W::limit_name(static_cast<W::Limit>(l))}})
        .Increment(static_cast<double>(c.limit_refused[l]));
  }
  counter(registry, "ots_vesk_imports_refused_total",
          "recreate calls refused because the context's coordinator was neither the "
          "transaction's own nor the superior it was imported from.",
          c.imports_refused);
  // Live counts go down again when transactions end, hence gauges for this one and the next.
  prometheus::BuildGauge()
      .Name("ots_vesk_transactions_live")
      .Help("Transactions created or imported and not ended yet.")
      .Register(registry)
      .Add({})
      .Set(static_cast<double>(c.live));
  prometheus::BuildGauge()
      .Name("ots_vesk_interposed_resources_live")
      .Help("Interposed resources active now (one per imported transaction).")
      .Register(registry)
      .Add({})
      .Set(static_cast<double>(c.interposed_live));
  histogram(registry, "ots_vesk_transaction_completion_seconds",
            "Time from a commit, rollback or time-out to the end of after_completion.",
            metrics.completion_seconds);
  histogram(registry, "ots_vesk_transaction_lifetime_seconds",
            "Time from a transaction's creation to its end.", metrics.lifetime_seconds);
  if (metrics.two_phase.on) two_phase(registry, metrics.two_phase);
  std::ostringstream out;
  // Collect copies the values as they stand now, so a series added below this line would be
  // missing from the text.
  prometheus::TextSerializer().Serialize(out, registry.Collect());
  return out.str();
}

}  // namespace ZV_OTS_Vesk_MetricsExposition
