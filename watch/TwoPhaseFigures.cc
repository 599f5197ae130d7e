/*
 * Tracks two-phase commit decisions, prepared subordinates and heuristic reports by key, and
 * reports them as metrics or as rows. A decision starts in m_deciding under the hot lock and
 * normally ends there; one that can't finish moves to m_in_doubt under the cold lock, where
 * decisions found at start are put directly. Figures of the log come through a reader callback
 * under a third lock. The code here takes these locks one after another, never nested.
 */
#include "watch/TwoPhaseFigures.h"

#include <algorithm>
#include <utility>

namespace W = ZV_OTS_Vesk_Watch;

namespace {

// The cast matters where char is signed: a byte such as 0xa7 would otherwise be negative and index
// outside the digits. It gives "a7" here.
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xf]);
  }
  return s;
}

const char* doubt_name(ZV_OTS_Vesk_TwoPhaseFigures::Doubt d) {
  using D = ZV_OTS_Vesk_TwoPhaseFigures::Doubt;
  switch (d) {
    case D::redriving: return "re-driving";
    case D::unreached: return "unreached";
    case D::not_durable: return "not durable";
  }
  return "";
}

std::chrono::system_clock::time_point from_us(std::int64_t us) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(us)));
}

}  // namespace

ZV_OTS_Vesk_TwoPhaseFigures::ZV_OTS_Vesk_TwoPhaseFigures(OtidText otid_text)
    : m_otid_text(otid_text), m_started(Clock::now()) {}

void ZV_OTS_Vesk_TwoPhaseFigures::attach_log(LogReader reader) {
  ZV_MutexLock lock(m_log_mutex);
  m_log_reader = std::move(reader);
}

// Takes a last reading before dropping the reader, so later reports still have figures. If the
// reader throws, the earlier m_log_last stays. As the reader is only called under m_log_mutex, no
// call to it is running or can start once this returns, unless one is attached again.
void ZV_OTS_Vesk_TwoPhaseFigures::detach_log() {
  ZV_MutexLock lock(m_log_mutex);
  if (!m_log_reader) return;
  try {
    m_log_last = m_log_reader();
  } catch (...) {
  }
  m_log_reader = nullptr;
}

ZV_OTS_Vesk_TwoPhaseFigures::LogFigures ZV_OTS_Vesk_TwoPhaseFigures::read_log() const {
  ZV_MutexLock lock(m_log_mutex);
  if (!m_log_reader) return m_log_last;
  try {
    return m_log_reader();
  } catch (...) {
    return m_log_last;
  }
}

// emplace leaves an existing entry alone, so a repeated key keeps its first start time.
void ZV_OTS_Vesk_TwoPhaseFigures::decision_begun(const std::string& key) {
  const Clock::time_point now = Clock::now();
  ZV_MutexLock lock(m_hot_mutex);
  m_deciding.emplace(key, now);
}

void ZV_OTS_Vesk_TwoPhaseFigures::decision_unfinished(const std::string& key, std::uint32_t left,
                                                      Doubt why) {
  // The fallback for a key not in m_deciding, for instance on a second call for the same decision.
  Clock::time_point since = Clock::now();
  {
    ZV_MutexLock lock(m_hot_mutex);
    const auto it = m_deciding.find(key);
    if (it != m_deciding.end()) {
      since = it->second;
      m_deciding.erase(it);
    }
  }
  ZV_MutexLock lock(m_cold_mutex);
  Doubtful& d = m_in_doubt[key];
  // The default time point marks a fresh entry. Otherwise the earlier time is kept, so a repeated
  // call, which brings only the present time, can't make the decision look younger.
  if (d.since == Clock::time_point() || since < d.since) d.since = since;
  d.left = left;
  d.why = why;
}

void ZV_OTS_Vesk_TwoPhaseFigures::decision_found(const std::string& key, std::int64_t decided_us,
                                                 std::uint32_t participants) {
  // The age is the decision's: its wall-clock time, moved onto the steady
  // clock once.
  const auto age = std::chrono::system_clock::now() - from_us(decided_us);
  // A decision made 90 seconds ago by the wall clock gets a steady time 90 seconds back. A
  // decision time in the future, as after the wall clock was set back, counts as age 0.
  const Clock::time_point since =
      Clock::now() - std::chrono::duration_cast<Clock::duration>(std::max(age, age.zero()));
  ZV_MutexLock lock(m_cold_mutex);
  const auto [it, fresh] = m_in_doubt.try_emplace(key);
  it->second.since = since;
  it->second.left = participants;
  it->second.why = Doubt::redriving;
  // Counted once per key: finding the same key again refreshes its fields but not m_found_left,
  // which decision_ended() lowers once per entry.
  if (fresh) {
    it->second.found_at_start = true;
    ++m_found_left;
    m_found_any = true;
  }
}

// Uses find() rather than operator[], so a key that isn't in doubt is ignored instead of gaining
// an entry.
void ZV_OTS_Vesk_TwoPhaseFigures::participants_left(const std::string& key, std::uint32_t left) {
  ZV_MutexLock lock(m_cold_mutex);
  const auto it = m_in_doubt.find(key);
  if (it != m_in_doubt.end()) it->second.left = left;
}

// The caller holds m_cold_mutex. With three decisions found, the third call brings the count to 0
// and records the seconds since construction. A negative m_recovery_seconds means not yet
// recorded, so a later return to 0 doesn't change the first figure.
void ZV_OTS_Vesk_TwoPhaseFigures::resolved_one() {
  if (m_found_left == 0) return;
  if (--m_found_left == 0 && m_recovery_seconds < 0) {
    m_recovery_seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
  }
}

// Tries the hot map first, so a decision that finished without trouble never takes the cold lock.
// A key in neither map is ignored.
void ZV_OTS_Vesk_TwoPhaseFigures::decision_ended(const std::string& key) {
  {
    ZV_MutexLock lock(m_hot_mutex);
    if (m_deciding.erase(key) != 0) return;
  }
  ZV_MutexLock lock(m_cold_mutex);
  const auto it = m_in_doubt.find(key);
  if (it == m_in_doubt.end()) return;
  if (it->second.found_at_start) resolved_one();
  m_in_doubt.erase(it);
}

void ZV_OTS_Vesk_TwoPhaseFigures::subordinate_prepared(const std::string& key) {
  const Clock::time_point now = Clock::now();
  ZV_MutexLock lock(m_hot_mutex);
  m_subordinates.emplace(key, now);
}

void ZV_OTS_Vesk_TwoPhaseFigures::subordinate_ended(const std::string& key) {
  ZV_MutexLock lock(m_hot_mutex);
  m_subordinates.erase(key);
}

void ZV_OTS_Vesk_TwoPhaseFigures::heuristic_kept(const std::string& key, std::string participant,
                                                 std::string heuristic, std::int64_t reported_us) {
  Kept k{key, std::move(participant), std::move(heuristic), reported_us};
  ZV_MutexLock lock(m_cold_mutex);
  m_heuristics.push_back(std::move(k));
}

// remove_if keeps the remaining reports in order, which view() needs to show the oldest first.
void ZV_OTS_Vesk_TwoPhaseFigures::heuristics_cleared(const std::string& key) {
  ZV_MutexLock lock(m_cold_mutex);
  m_heuristics.erase(std::remove_if(m_heuristics.begin(), m_heuristics.end(),
                                    [&](const Kept& k) { return k.key == key; }),
                     m_heuristics.end());
}

// Returns the maximum time point when both maps are empty, which has no effect in the caller's
// std::min.
ZV_OTS_Vesk_TwoPhaseFigures::Clock::time_point ZV_OTS_Vesk_TwoPhaseFigures::oldest_hot() const {
  Clock::time_point oldest = Clock::time_point::max();
  ZV_MutexLock lock(m_hot_mutex);
  for (const auto& [key, since] : m_deciding) oldest = std::min(oldest, since);
  for (const auto& [key, since] : m_subordinates) oldest = std::min(oldest, since);
  return oldest;
}

// The caller holds m_cold_mutex. It only ever lowers `oldest`, so results can be combined. The
// recovery time is 0 if nothing was found at start and the recorded time once all of that is
// resolved; in between, the field keeps its default.
void ZV_OTS_Vesk_TwoPhaseFigures::cold_figures(W::TwoPhaseMetrics& m,
                                               Clock::time_point& oldest) const {
  m.in_doubt = m_in_doubt.size();
  for (const auto& [key, d] : m_in_doubt) oldest = std::min(oldest, d.since);
  m.heuristics_not_cleared = m_heuristics.size();
  if (!m_found_any) {
    m.recovery_seconds = 0.0;
  } else if (m_recovery_seconds >= 0) {
    m.recovery_seconds = m_recovery_seconds;
  }
}

// Called after the cold lock is released, since it takes the log and hot locks itself. If `oldest`
// is still the maximum, nothing is pending and the age keeps its default.
void ZV_OTS_Vesk_TwoPhaseFigures::complete(W::TwoPhaseMetrics& m, Clock::time_point oldest,
                                           Clock::time_point now) const {
  m.on = true;
  const LogFigures log = read_log();
  m.forced_writes = log.flushes;
  m.log_fenced = log.fenced;
  m.heuristic_reports = m_heuristic_reports.load(std::memory_order_relaxed);
  oldest = std::min(oldest, oldest_hot());
  if (oldest < now) m.oldest_prepared_seconds = std::chrono::duration<double>(now - oldest).count();
}

W::TwoPhaseMetrics ZV_OTS_Vesk_TwoPhaseFigures::metrics() const {
  W::TwoPhaseMetrics m;
  Clock::time_point oldest = Clock::time_point::max();
  {
    ZV_MutexLock lock(m_cold_mutex);
    cold_figures(m, oldest);
  }
  complete(m, oldest, Clock::now());
  return m;
}

W::TwoPhaseView ZV_OTS_Vesk_TwoPhaseFigures::view(std::size_t max_rows) const {
  W::TwoPhaseView v;
  Clock::time_point oldest = Clock::time_point::max();
  std::vector<std::pair<std::string, Doubtful>> doubts;
  std::vector<Kept> kept;
  {
    ZV_MutexLock lock(m_cold_mutex);
    cold_figures(v.metrics, oldest);
    // All are copied, unlike the heuristics, because the container isn't ordered by age: the
    // oldest max_rows are known only after the sort below.
    doubts.assign(m_in_doubt.begin(), m_in_doubt.end());
    // Kept in the order reported (those of the log first): the oldest are
    // the first, and no more than shown are copied under the lock.
    kept.assign(m_heuristics.begin(),
                m_heuristics.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(m_heuristics.size(), max_rows)));
  }
  const Clock::time_point now = Clock::now();
  complete(v.metrics, oldest, now);

  std::sort(doubts.begin(), doubts.end(),
            [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
  if (doubts.size() > max_rows) doubts.resize(max_rows);
  v.in_doubt.reserve(doubts.size());
  for (const auto& [key, d] : doubts) {
    W::InDoubtTransaction t;
    t.otid = m_otid_text(key);
    t.key = hex_of(key);
    t.age_seconds = d.since < now ? std::chrono::duration<double>(now - d.since).count() : 0;
    t.participants_left = d.left;
    t.state = doubt_name(d.why);
    v.in_doubt.push_back(std::move(t));
  }

  v.heuristics.reserve(kept.size());
  // The rows own their copies, so participant and heuristic can be moved out; the key is only
  // read, as both the text and the hex form need it.
  for (Kept& k : kept) {
    W::OutstandingHeuristic h;
    h.otid = m_otid_text(k.key);
    h.key = hex_of(k.key);
    h.participant = std::move(k.participant);
    h.heuristic = std::move(k.heuristic);
    h.reported_at = from_us(k.reported_us);
    v.heuristics.push_back(std::move(h));
  }
  return v;
}
