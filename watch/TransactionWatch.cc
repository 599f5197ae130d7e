#include "watch/TransactionWatch.h"

#include <algorithm>
#include <mutex>

#include "platform/ots/OTID.h"
#include "watch/WatchedTransaction.h"

namespace W = ZV_OTS_Vesk_Watch;

namespace {

// Threads are numbered once, in the order they first use any watch.
std::atomic<unsigned> g_next_thread{0};

unsigned thread_index() {
  thread_local const unsigned index = g_next_thread.fetch_add(1, std::memory_order_relaxed);
  return index;
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

const char* state_name(ZV_OTS_Vesk_WatchedTransaction::State s) {
  using S = ZV_OTS_Vesk_WatchedTransaction::State;
  switch (s) {
    case S::active: return "Active";
    case S::marked_rollback: return "MarkedRollback";
    case S::committing: return "Committing";
    case S::rolling_back: return "RollingBack";
    case S::preparing: return "Preparing";
    case S::prepared: return "Prepared";
  }
  return "Unknown";
}

}  // namespace

namespace ZV_OTS_Vesk_Watch {

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::committed: return "committed";
    case Outcome::rolled_back: return "rolled_back";
    case Outcome::heuristic: return "heuristic";
    case Outcome::unknown: return "unknown";
  }
  return "unknown";
}

const char* cause_name(RollbackCause c) {
  switch (c) {
    case RollbackCause::none: return "";
    case RollbackCause::call: return "call";
    case RollbackCause::timeout: return "timeout";
    case RollbackCause::failure: return "failure";
  }
  return "";
}

const char* refusal_name(Refusal r) {
  switch (r) {
    case Refusal::second_resource: return "second_resource";
    case Refusal::inactive: return "inactive";
    case Refusal::marked_rollback: return "marked_rollback";
    case Refusal::nil: return "nil";
  }
  return "";
}

const char* limit_name(Limit l) {
  switch (l) {
    case Limit::transactions: return "max_transactions";
    case Limit::synchronizations: return "max_synchronizations";
    case Limit::timeout: return "max_transaction_timeout";
  }
  return "";
}

}  // namespace ZV_OTS_Vesk_Watch

const std::vector<double>& ZV_OTS_Vesk_TransactionWatch::completion_bounds() {
  static const std::vector<double> bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                          0.25,   0.5,   1,      2.5,   5,    10,    30,   60};
  return bounds;
}

const std::vector<double>& ZV_OTS_Vesk_TransactionWatch::lifetime_bounds() {
  static const std::vector<double> bounds{0.001, 0.01, 0.1, 0.5, 1,   5,    10,
                                          30,    60,   300, 600, 1800, 3600};
  return bounds;
}

void ZV_OTS_Vesk_TransactionWatch::Buckets::observe(const std::vector<double>& bounds,
                                                    double seconds) {
  if (counts.empty()) counts.assign(bounds.size() + 1, 0);
  const auto it = std::lower_bound(bounds.begin(), bounds.end(), seconds);
  ++counts[static_cast<std::size_t>(it - bounds.begin())];
  sum += seconds;
  ++count;
}

ZV_OTS_Vesk_TransactionWatch::ZV_OTS_Vesk_TransactionWatch(std::size_t recent_capacity)
    : m_recent_capacity(std::min(recent_capacity, kMaxRecent)) {}

ZV_OTS_Vesk_TransactionWatch::~ZV_OTS_Vesk_TransactionWatch() {
  // A record still listed would point at a watch that is gone: unhook it.
  for (Shard& shard : m_shards) {
    ZV_MutexLock lock(shard.mutex);
    for (ZV_OTS_Vesk_WatchedTransaction* r = shard.head; r;) {
      ZV_OTS_Vesk_WatchedTransaction* next = r->m_next;
      r->m_listed = false;
      r->m_prev = r->m_next = nullptr;
      r = next;
    }
    shard.head = shard.tail = nullptr;
  }
}

ZV_OTS_Vesk_TransactionWatch::Shard& ZV_OTS_Vesk_TransactionWatch::own_shard() {
  return m_shards[thread_index() % kShards];
}

void ZV_OTS_Vesk_TransactionWatch::count_superior_gone() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.counters.superiors_gone;
}

void ZV_OTS_Vesk_TransactionWatch::count_refusal(W::Refusal reason) {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.counters.refused[static_cast<std::size_t>(reason)];
}

void ZV_OTS_Vesk_TransactionWatch::count_limit_refusal(W::Limit limit) {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.counters.limit_refused[static_cast<std::size_t>(limit)];
}

void ZV_OTS_Vesk_TransactionWatch::count_import_refused() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.counters.imports_refused;
}

void ZV_OTS_Vesk_TransactionWatch::interposed_activated() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.interposed_activated;
}

void ZV_OTS_Vesk_TransactionWatch::interposed_deactivated() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.interposed_deactivated;
}

void ZV_OTS_Vesk_TransactionWatch::list(ZV_OTS_Vesk_WatchedTransaction* record) {
  const unsigned index = thread_index() % kShards;
  Shard& s = m_shards[index];
  ZV_MutexLock lock(s.mutex);
  record->m_shard = index;
  record->m_listed = true;
  record->m_prev = s.tail;
  record->m_next = nullptr;
  if (s.tail) {
    s.tail->m_next = record;
  } else {
    s.head = record;
  }
  s.tail = record;
  ++s.counters.created;
  if (record->m_imported) ++s.counters.imports;
}

bool ZV_OTS_Vesk_TransactionWatch::end(ZV_OTS_Vesk_WatchedTransaction* record, W::Outcome outcome,
                                       W::RollbackCause cause, std::string why) {
  const auto now = std::chrono::steady_clock::now();
  const double lifetime = seconds_between(record->m_created, now);
  const std::int64_t since = record->m_completing_since_ns.load(std::memory_order_relaxed);
  const double completion =
      since == 0 ? -1
                 : std::chrono::duration<double>(now.time_since_epoch() -
                                                 std::chrono::nanoseconds(since))
                       .count();
  // Made before the lock; moved into the ring under it.
  Ended entry{0,     m_recent_capacity ? *record->m_otid : CosTransactions::otid_t(),
              outcome, cause, m_recent_capacity ? std::move(why) : std::string(),
              lifetime, std::chrono::system_clock::now(), record->m_imported};
  Shard& s = m_shards[record->m_shard];
  ZV_MutexLock lock(s.mutex);
  if (!record->m_listed) return false;
  record->m_listed = false;
  if (record->m_prev) {
    record->m_prev->m_next = record->m_next;
  } else {
    s.head = record->m_next;
  }
  if (record->m_next) {
    record->m_next->m_prev = record->m_prev;
  } else {
    s.tail = record->m_prev;
  }
  record->m_prev = record->m_next = nullptr;
  ++s.ended;
  W::Counters& c = s.counters;
  switch (outcome) {
    case W::Outcome::committed: ++c.committed; break;
    case W::Outcome::heuristic: ++c.heuristic; break;
    case W::Outcome::unknown: ++c.unknown; break;
    case W::Outcome::rolled_back:
      if (cause == W::RollbackCause::call) {
        ++c.rolled_back_call;
      } else if (cause == W::RollbackCause::timeout) {
        ++c.rolled_back_timeout;
      } else {
        ++c.rolled_back_failure;
      }
      break;
  }
  s.lifetime.observe(lifetime_bounds(), lifetime);
  if (completion >= 0) s.completion.observe(completion_bounds(), completion);
  if (m_recent_capacity > 0) {
    entry.sequence = m_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    if (s.recent.size() < m_recent_capacity) {
      s.recent.push_back(std::move(entry));
    } else {
      s.recent[s.recent_next] = std::move(entry);
    }
    s.recent_next = (s.recent_next + 1) % m_recent_capacity;
  }
  return true;
}

// Not checked by the thread-safety analysis: it holds every shard lock at
// once, taken in a loop, and the analysis follows locks by name only, not
// one per element of an array. Everything of a shard below is read between
// AllShards' construction and its unlock().
W::Snapshot ZV_OTS_Vesk_TransactionWatch::snapshot(std::size_t max_live) const
    ZV_NO_THREAD_SAFETY_ANALYSIS {
  W::Snapshot snap;
  snap.recent_capacity = m_recent_capacity;
  snap.completion_seconds.bounds = completion_bounds();
  snap.completion_seconds.counts.assign(completion_bounds().size() + 1, 0);
  snap.lifetime_seconds.bounds = lifetime_bounds();
  snap.lifetime_seconds.counts.assign(lifetime_bounds().size() + 1, 0);
  std::vector<std::pair<std::chrono::steady_clock::time_point, W::LiveTransaction>> live;
  std::vector<const Ended*> recent;
  // Every shard lock, taken in ascending index (the lock order) and released
  // by unlock() or, should a copy throw, on the way out.
  struct AllShards {
    const std::array<Shard, kShards>& shards;
    bool held = false;
    explicit AllShards(const std::array<Shard, kShards>& s) ZV_NO_THREAD_SAFETY_ANALYSIS
        : shards(s) {
      for (const Shard& shard : shards) shard.mutex.lock();
      held = true;
    }
    ~AllShards() { unlock(); }
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;
    void unlock() ZV_NO_THREAD_SAFETY_ANALYSIS {
      if (!held) return;
      held = false;
      for (const Shard& shard : shards) shard.mutex.unlock();
    }
  } locks(m_shards);
  const auto now = std::chrono::steady_clock::now();
  snap.taken_at = std::chrono::system_clock::now();
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::uint64_t interposed_on = 0, interposed_off = 0;
  W::Counters& total = snap.counters;
  auto add_buckets = [](W::Histogram& h, const Buckets& b) {
    for (std::size_t i = 0; i < b.counts.size(); ++i) h.counts[i] += b.counts[i];
    h.sum += b.sum;
    h.count += b.count;
  };
  for (const Shard& s : m_shards) {
    const W::Counters& c = s.counters;
    total.created += c.created;
    total.committed += c.committed;
    total.rolled_back_call += c.rolled_back_call;
    total.rolled_back_timeout += c.rolled_back_timeout;
    total.rolled_back_failure += c.rolled_back_failure;
    total.heuristic += c.heuristic;
    total.unknown += c.unknown;
    total.imports += c.imports;
    total.superiors_gone += c.superiors_gone;
    for (std::size_t r = 0; r < W::kRefusalCount; ++r) total.refused[r] += c.refused[r];
    for (std::size_t l = 0; l < W::kLimitCount; ++l) total.limit_refused[l] += c.limit_refused[l];
    total.imports_refused += c.imports_refused;
    total.live += c.created - s.ended;
    interposed_on += s.interposed_activated;
    interposed_off += s.interposed_deactivated;
    add_buckets(snap.completion_seconds, s.completion);
    add_buckets(snap.lifetime_seconds, s.lifetime);
    // Each shard's list is oldest first: its first max_live are all that
    // can be among the oldest max_live overall.
    std::size_t taken = 0;
    for (const ZV_OTS_Vesk_WatchedTransaction* r = s.head; r && taken < max_live;
         r = r->m_next, ++taken) {
      W::LiveTransaction t;
      t.otid = ZV_OTS_OTID::to_string(*r->m_otid);
      t.age_seconds = seconds_between(r->m_created, now);
      if (r->m_timeout_seconds != 0) {
        t.timeout_left_seconds = static_cast<double>(r->m_timeout_seconds) - t.age_seconds;
      }
      t.status = state_name(r->m_state.load(std::memory_order_relaxed));
      t.has_resource = r->m_has_resource.load(std::memory_order_relaxed);
      t.synchronizations = r->m_synchronizations.load(std::memory_order_relaxed);
      t.imported = r->m_imported;
      const std::int64_t since = r->m_completing_since_ns.load(std::memory_order_relaxed);
      if (since != 0) t.completing_seconds = static_cast<double>(now_ns - since) / 1e9;
      live.emplace_back(r->m_created, std::move(t));
    }
    for (const Ended& e : s.recent) recent.push_back(&e);
  }
  total.interposed_live = interposed_on >= interposed_off ? interposed_on - interposed_off : 0;
  std::sort(recent.begin(), recent.end(),
            [](const Ended* a, const Ended* b) { return a->sequence > b->sequence; });
  if (recent.size() > m_recent_capacity) recent.resize(m_recent_capacity);
  snap.recent.reserve(recent.size());
  for (const Ended* e : recent) {
    snap.recent.push_back(W::RecentOutcome{e->sequence, ZV_OTS_OTID::to_string(e->otid),
                                           e->outcome, e->cause, e->why,
                                           e->duration_seconds, e->ended_at, e->imported});
  }
  locks.unlock();

  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  snap.live_truncated = total.live > max_live;
  if (live.size() > max_live) live.resize(max_live);
  snap.live.reserve(live.size());
  for (auto& [created, t] : live) snap.live.push_back(std::move(t));
  return snap;
}
