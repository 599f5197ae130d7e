// ZV_OTS_Vesk_TwoPhaseFigures: what the watch shows of two-phase commit:
// the decisions without an end (being sent, in doubt), the subordinates
// that voted to commit and wait for their superior, the heuristic outcomes
// kept until someone clears them, the recovery of the decisions found at
// start, and the decision log's own figures (its successful flushes,
// whether it is fenced).
//
// One per ORB with the mode on, shared (std::shared_ptr) by the decision
// recorder, which tells it what happens, and by the watch, whose readers
// may keep it a little past the service (plugin/WatchDirectory.h copies
// entries). Nothing in it refers to the service: the log's figures come
// through a reader that the recorder attaches and detaches (detach_log
// waits for a read under way and keeps the last figures), so that a read
// after the log is gone shows where it ended.
//
// Keys are the decision log's keys (opaque bytes); the otid text shown for
// one is made by the function given at construction, at read time only.
//
// Locks, none held while another is taken, none while anyone is called but
// the log reader:
//   m_hot_mutex   innermost; the decisions being sent and the prepared
//                 subordinates: taken twice by every recorded commit, so
//                 held only for one map operation or, by readers, one walk
//                 over those few entries.
//   m_cold_mutex  innermost; the decisions in doubt, the heuristics and the
//                 recovery. Commits do not take it.
//   m_log_mutex   the log reader; held while it runs (the reader takes the
//                 log's own lock, a leaf, after it).
// Thread-safe; every operation may be called from any thread, also under a
// transaction's or the recorder's lock.
#ifndef ZV_WATCH_TWO_PHASE_FIGURES_H
#define ZV_WATCH_TWO_PHASE_FIGURES_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "watch/WatchSnapshot.h"

class ZV_OTS_Vesk_TwoPhaseFigures {
 public:
  // Why a decision without its end is in doubt.
  enum class Doubt : unsigned char {
    redriving,    // found in the log at start; its commit is being sent again
    unreached,    // a participant could not be reached; re-driven at the next start
    not_durable,  // a write failed: whether it is on disk shows at the next start
  };
  // What the decision log tells of itself.
  struct LogFigures {
    std::uint64_t flushes = 0;  // that succeeded
    bool fenced = false;
  };
  using LogReader = std::function<LogFigures()>;
  // The otid text of a log key ("" when the key is not one).
  using OtidText = std::string (*)(const std::string& key);

  // Starts the recovery clock now. `otid_text` must be a plain function.
  explicit ZV_OTS_Vesk_TwoPhaseFigures(OtidText otid_text);
  ZV_OTS_Vesk_TwoPhaseFigures(const ZV_OTS_Vesk_TwoPhaseFigures&) = delete;
  ZV_OTS_Vesk_TwoPhaseFigures& operator=(const ZV_OTS_Vesk_TwoPhaseFigures&) = delete;

  // Reads the log's figures through `reader` from now on (it must stay
  // callable until detach_log). Takes m_log_mutex.
  void attach_log(LogReader reader) ZV_EXCLUDES(m_log_mutex);
  // Reads the figures one last time, keeps them, and drops the reader;
  // returns once no read runs it. Takes m_log_mutex.
  void detach_log() ZV_EXCLUDES(m_log_mutex);

  // The decision of `key` is being made durable (or is, and its commits are
  // being sent). Takes m_hot_mutex.
  void decision_begun(const std::string& key) ZV_EXCLUDES(m_hot_mutex);
  // That decision stays without its end for now, `left` participants not
  // having it (`why`); its age counts from decision_begun (from now when
  // it was not begun). Takes m_hot_mutex, then m_cold_mutex.
  void decision_unfinished(const std::string& key, std::uint32_t left, Doubt why)
      ZV_EXCLUDES(m_hot_mutex, m_cold_mutex);
  // A decision found in the log at start, written at `decided_us`
  // (microseconds since the Unix epoch) with `participants` to tell: being
  // re-driven, and awaited by the recovery. Takes m_cold_mutex.
  void decision_found(const std::string& key, std::int64_t decided_us, std::uint32_t participants)
      ZV_EXCLUDES(m_cold_mutex);
  // A decision in doubt has `left` participants still to answer. Takes
  // m_cold_mutex.
  void participants_left(const std::string& key, std::uint32_t left) ZV_EXCLUDES(m_cold_mutex);
  // The decision of `key` has its end, or every participant has it (or it
  // was never written). Unknown keys are ignored. Takes m_hot_mutex, and
  // m_cold_mutex when the key was not being sent.
  void decision_ended(const std::string& key) ZV_EXCLUDES(m_hot_mutex, m_cold_mutex);

  // The imported transaction of `key` voted to commit and waits for its
  // superior; it ended. Take m_hot_mutex.
  void subordinate_prepared(const std::string& key) ZV_EXCLUDES(m_hot_mutex);
  void subordinate_ended(const std::string& key) ZV_EXCLUDES(m_hot_mutex);

  // A participant reported a heuristic outcome in a second phase. No lock.
  void heuristic_reported() { m_heuristic_reports.fetch_add(1, std::memory_order_relaxed); }
  // A heuristic of `key` is kept in the log: `participant` (its reference
  // text) reported `heuristic` at `reported_us`. Takes m_cold_mutex.
  void heuristic_kept(const std::string& key, std::string participant, std::string heuristic,
                      std::int64_t reported_us) ZV_EXCLUDES(m_cold_mutex);
  // Every heuristic of `key` was cleared. Takes m_cold_mutex.
  void heuristics_cleared(const std::string& key) ZV_EXCLUDES(m_cold_mutex);

  // The figures now. Takes each lock in turn (the log's through the
  // reader); copies counts and times under them.
  ZV_OTS_Vesk_Watch::TwoPhaseMetrics metrics() const
      ZV_EXCLUDES(m_log_mutex, m_hot_mutex, m_cold_mutex);
  // The figures and at most `max_rows` of each list: the decisions in
  // doubt oldest first, the heuristics in the order kept (those found at
  // start first, then as reported). Copies the raw entries under
  // m_cold_mutex (no more heuristics than asked for); sorts and makes the
  // texts after.
  ZV_OTS_Vesk_Watch::TwoPhaseView view(std::size_t max_rows) const
      ZV_EXCLUDES(m_log_mutex, m_hot_mutex, m_cold_mutex);

 private:
  using Clock = std::chrono::steady_clock;
  struct Doubtful {
    Clock::time_point since;
    std::uint32_t left = 0;
    Doubt why = Doubt::redriving;
    bool found_at_start = false;
  };
  struct Kept {
    std::string key;
    std::string participant;
    std::string heuristic;
    std::int64_t reported_us = 0;
  };
  // The log's figures now: through the reader, else the last kept.
  LogFigures read_log() const ZV_EXCLUDES(m_log_mutex);
  // The oldest time of m_hot_mutex's entries (Clock::time_point::max()
  // when there is none).
  Clock::time_point oldest_hot() const ZV_EXCLUDES(m_hot_mutex);
  // The figures of m_cold_mutex's fields, with `oldest` lowered to their
  // oldest time.
  void cold_figures(ZV_OTS_Vesk_Watch::TwoPhaseMetrics& m, Clock::time_point& oldest) const
      ZV_REQUIRES(m_cold_mutex);
  // The rest of `m` (the log's figures, the reports) and its oldest age at
  // `now`, from `oldest` and the hot entries.
  void complete(ZV_OTS_Vesk_Watch::TwoPhaseMetrics& m, Clock::time_point oldest,
                Clock::time_point now) const ZV_EXCLUDES(m_log_mutex, m_hot_mutex);
  // Counts a decision found at start as resolved.
  void resolved_one() ZV_REQUIRES(m_cold_mutex);

  const OtidText m_otid_text;
  const Clock::time_point m_started;

  mutable ZV_Mutex m_log_mutex;  // before the log's own lock (inside the reader)
  LogReader m_log_reader ZV_GUARDED_BY(m_log_mutex);
  LogFigures m_log_last ZV_GUARDED_BY(m_log_mutex);

  mutable ZV_Mutex m_hot_mutex;  // innermost
  std::unordered_map<std::string, Clock::time_point> m_deciding ZV_GUARDED_BY(m_hot_mutex);
  std::unordered_map<std::string, Clock::time_point> m_subordinates ZV_GUARDED_BY(m_hot_mutex);

  mutable ZV_Mutex m_cold_mutex;  // innermost
  std::unordered_map<std::string, Doubtful> m_in_doubt ZV_GUARDED_BY(m_cold_mutex);
  std::vector<Kept> m_heuristics ZV_GUARDED_BY(m_cold_mutex);  // in the order kept
  std::size_t m_found_left ZV_GUARDED_BY(m_cold_mutex) = 0;    // found at start, not resolved
  bool m_found_any ZV_GUARDED_BY(m_cold_mutex) = false;
  double m_recovery_seconds ZV_GUARDED_BY(m_cold_mutex) = -1;  // < 0: not yet

  std::atomic<std::uint64_t> m_heuristic_reports{0};
};

#endif
