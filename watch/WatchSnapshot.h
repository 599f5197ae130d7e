// ZV_OTS_Vesk_Watch: what the transaction service of one ORB can tell about
// itself at one moment: its counters, the distribution of completion times
// and lifetimes, its live transactions and the outcomes of the last ended
// ones. Plain values, owned by whoever holds the snapshot; nothing in it
// refers back to the service.
//
// Installed with the library for code that embeds the plug-in; the
// function that takes a snapshot is in plugin/Watch.h. Metrics and Lookup
// are the smaller reads of the same watch: the counters and histograms
// alone, and one transaction found by its id.
#ifndef ZV_WATCH_WATCH_SNAPSHOT_H
#define ZV_WATCH_WATCH_SNAPSHOT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ZV_OTS_Vesk_Watch {

// How an ended transaction ended. Exactly one per transaction: a heuristic
// report of the resource counts as heuristic whatever the final status.
enum class Outcome : unsigned char { committed, rolled_back, heuristic, unknown };
// Why a rolled-back transaction was rolled back.
enum class RollbackCause : unsigned char { none, call, timeout, failure };
// Why a registration (register_resource, register_synchronization) was
// refused.
enum class Refusal : unsigned char {
  second_resource,  // the transaction has its one resource already
  inactive,         // a completion has begun or ended
  marked_rollback,  // marked rollback-only, and late registration not allowed
  nil,              // a nil synchronization
};
constexpr std::size_t kRefusalCount = 4;
// A bound on what clients may make the service hold; a request beyond it
// is refused.
enum class Limit : unsigned char {
  transactions,      // live transactions of the ORB (max_transactions)
  synchronizations,  // synchronizations of one transaction (max_synchronizations)
  timeout,           // the time-out a create may ask (max_transaction_timeout)
};
constexpr std::size_t kLimitCount = 3;

// Stable lower-case names, as used in metric labels and JSON.
const char* outcome_name(Outcome o);
const char* cause_name(RollbackCause c);
const char* refusal_name(Refusal r);
// The setting's name: "max_transactions", "max_synchronizations",
// "max_transaction_timeout".
const char* limit_name(Limit l);

// Counts since the ORB's service started.
struct Counters {
  std::uint64_t created = 0;                // created or imported, handed out
  std::uint64_t committed = 0;
  std::uint64_t rolled_back_call = 0;       // rollback() asked for it
  std::uint64_t rolled_back_timeout = 0;    // its time-out fired
  std::uint64_t rolled_back_failure = 0;    // a commit that could not commit
  std::uint64_t heuristic = 0;
  std::uint64_t unknown = 0;                // the resource left the outcome unknown
  std::uint64_t imports = 0;                // subordinates made by recreate
  std::uint64_t superiors_gone = 0;         // found gone by an interposed resource's ping
  std::uint64_t refused[kRefusalCount] = {};  // by Refusal
  std::uint64_t limit_refused[kLimitCount] = {};  // requests refused by Limit
  // recreate calls refused because the context's coordinator was not the
  // transaction's own nor its superior's
  std::uint64_t imports_refused = 0;
  std::uint64_t live = 0;                   // created minus ended
  std::uint64_t interposed_live = 0;        // interposed resources active now

  std::uint64_t ended() const {
    return committed + rolled_back_call + rolled_back_timeout + rolled_back_failure + heuristic +
           unknown;
  }
};

// A histogram: counts[i] observations not above bounds[i] and above
// bounds[i-1]; counts.back() those above every bound (counts has one entry
// more than bounds). Seconds.
struct Histogram {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;
  double sum = 0;
  std::uint64_t count = 0;
};

// A completion still running after this many seconds is shown as long.
constexpr double kLongCompletionSeconds = 5.0;

// One live transaction.
struct LiveTransaction {
  std::string otid;                       // the transaction id as text
  double age_seconds = 0;
  std::optional<double> timeout_left_seconds;  // none: no time-out; < 0: past it
  std::string status;                     // Active, MarkedRollback, Committing, ...
  bool has_resource = false;
  std::uint32_t synchronizations = 0;
  bool imported = false;                  // a subordinate made by recreate
  std::optional<double> completing_seconds;  // since its completion began, if it has

  bool past_timeout() const { return timeout_left_seconds && *timeout_left_seconds < 0; }
  bool long_completing() const {
    return completing_seconds && *completing_seconds > kLongCompletionSeconds;
  }
};

// One ended transaction.
struct RecentOutcome {
  std::uint64_t sequence = 0;             // increases with every ended transaction
  std::string otid;
  Outcome outcome = Outcome::committed;
  RollbackCause cause = RollbackCause::none;
  std::string why;                        // "" for a plain commit
  double duration_seconds = 0;            // its lifetime, creation to end
  std::chrono::system_clock::time_point ended_at;
  bool imported = false;
};

// Two-phase commit's figures. With the mode off `on` is false and the rest
// stays zero: the endpoint then shows none of them.
struct TwoPhaseMetrics {
  bool on = false;
  // The decision log's flushes that succeeded since the service started
  // (each one fdatasync that made every record written before it durable,
  // however many transactions shared it).
  std::uint64_t forced_writes = 0;
  bool log_fenced = false;                // a write or flush failed: nothing is written now
  // Decisions to commit without their end that no completion is sending
  // now: re-driven after a restart, or left by a participant out of reach.
  std::uint64_t in_doubt = 0;
  // Heuristic outcomes kept in the log that no operator (nor superior) has
  // cleared yet.
  std::uint64_t heuristics_not_cleared = 0;
  // Heuristic outcomes reported in a second phase since start (each
  // participant's report counts once).
  std::uint64_t heuristic_reports = 0;
  // The age of the oldest transaction decided or being decided and not
  // ended, or of a subordinate that voted to commit and waits for its
  // superior; 0 when there is none.
  double oldest_prepared_seconds = 0;
  // From the start until every decision found in the log at start was
  // resolved; none while one is still being re-driven.
  std::optional<double> recovery_seconds;
};

// A decision to commit without its end, that no completion is sending now.
struct InDoubtTransaction {
  std::string otid;                       // "" when the key is not an otid's
  std::string key;                        // the log's key, hex (as ots-vesk-log takes it)
  double age_seconds = 0;                 // since the decision was made
  std::uint32_t participants_left = 0;    // that have still to answer
  // "re-driving" (found at start; its commit is being sent again),
  // "unreached" (a participant could not be reached; re-driven at the next
  // start) or "not durable" (a write failed: whether the decision is on
  // disk shows at the next start).
  std::string state;
};

// A heuristic outcome kept in the decision log and not cleared yet.
struct OutstandingHeuristic {
  std::string otid;                       // "" when the key is not an otid's
  std::string key;                        // hex, as ots-vesk-log forget-heuristic takes it
  std::string participant;                // the reference text of who reported it
  std::string heuristic;                  // "HeuristicMixed", ...
  std::chrono::system_clock::time_point reported_at;
};

// Two-phase commit at one moment: the figures, and the transactions behind
// the two lists (oldest first; at most the number asked for: the figures
// hold the whole counts).
struct TwoPhaseView {
  TwoPhaseMetrics metrics;
  std::vector<InDoubtTransaction> in_doubt;
  std::vector<OutstandingHeuristic> heuristics;
};

// The counters and histograms alone, as one consistent read, and the
// two-phase figures (read just after, under locks of their own).
struct Metrics {
  Counters counters;
  Histogram completion_seconds;           // completion call to after_completion done
  Histogram lifetime_seconds;             // creation to end
  TwoPhaseMetrics two_phase;              // e.g. two_phase.forced_writes
  std::chrono::system_clock::time_point taken_at;
};

// One transaction looked up by its id text: live, else the newest of the
// recent outcomes with that id, else neither.
struct Lookup {
  std::optional<LiveTransaction> live;
  std::optional<RecentOutcome> ended;     // only when not live

  bool found() const { return live || ended; }
};

struct Snapshot {
  Counters counters;
  Histogram completion_seconds;           // completion call to after_completion done
  Histogram lifetime_seconds;             // creation to end
  // Oldest first; at most the number asked for (live_truncated tells
  // whether there were more; counters.live is the whole count).
  std::vector<LiveTransaction> live;
  bool live_truncated = false;
  // Newest first; at most the configured number.
  std::vector<RecentOutcome> recent;
  std::size_t recent_capacity = 0;
  // Two-phase commit's figures and lists (two_phase.metrics.on false, the
  // lists empty, with the mode off).
  TwoPhaseView two_phase;
  std::chrono::system_clock::time_point taken_at;
};

}  // namespace ZV_OTS_Vesk_Watch

#endif
