/*
 * Keeps per-thread-group books on transactions and turns them into reports. A record enters
 * through list(), which links it into the calling thread's shard, and leaves through end(), which
 * unlinks it from that same shard, counts its outcome and times, and may put an entry in the
 * shard's ring. The readers metrics(), snapshot() and find() copy raw values under shard locks,
 * then add up, sort and make texts with no shard lock held. That split shapes most helpers:
 * copy_live() runs under a lock, while format_live(), format_ended() and add_up() work on copies
 * alone.
 */
#include "watch/TransactionWatch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/ots/OTID.h"
#include "watch/OtidText.h"
#include "watch/TwoPhaseFigures.h"
#include "watch/WatchedTransaction.h"

namespace W = ZV_OTS_Vesk_Watch;

namespace {

// Threads are numbered once, in the order they first use any watch.
std::atomic<unsigned> g_next_thread{0};

// The thread_local is set on a thread's first call and stays fixed, so a thread maps to the same
// shard for its whole life. Relaxed order is enough because only the uniqueness of the number
// matters; no other data is published through it.
unsigned thread_index() {
  thread_local const unsigned index = g_next_thread.fetch_add(1, std::memory_order_relaxed);
  return index;
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The switch has no default, so a compiler can warn when a state is added without a name. The
// return after it serves a value outside the enumerators, which the cast from a raw byte in
// format_live() could produce.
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

// Both no cause and a value outside the enumerators give an empty text, so a caller can't tell
// these two apart by the name.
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

// The list must hold exactly kCompletionBounds values in ascending order: observe() searches it by
// bisection and uses the position as an index into an array of kCompletionBounds + 1 counts. A
// change here needs the same change to the constant.
const std::vector<double>& ZV_OTS_Vesk_TransactionWatch::completion_bounds() {
  static const std::vector<double> bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                          0.25,   0.5,   1,      2.5,   5,    10,    30,   60};
  return bounds;
}

// Tied to kLifetimeBounds in the same way: 13 ascending values, with a fourteenth count for
// lifetimes above 3600 seconds.
const std::vector<double>& ZV_OTS_Vesk_TransactionWatch::lifetime_bounds() {
  static const std::vector<double> bounds{0.001, 0.01, 0.1, 0.5, 1,   5,    10,
                                          30,    60,   300, 600, 1800, 3600};
  return bounds;
}

// Each bound is the inclusive upper end of its bucket, since lower_bound finds the first bound not
// less than the value. With the completion bounds, 0.001 lands in bucket 1 and 0.003 in bucket 3
// (up to 0.005), while 75 passes every bound and lands in bucket 16, the extra last one. Counts
// are per bucket, not cumulative.
template <std::size_t N>
void ZV_OTS_Vesk_TransactionWatch::Buckets<N>::observe(const std::vector<double>& bounds,
                                                       double seconds) {
  const auto it = std::lower_bound(bounds.begin(), bounds.end(), seconds);
  ++counts[static_cast<std::size_t>(it - bounds.begin())];
  sum += seconds;
  ++count;
}

ZV_OTS_Vesk_TransactionWatch::ZV_OTS_Vesk_TransactionWatch(
    std::size_t recent_capacity, std::shared_ptr<const ZV_OTS_Vesk_TwoPhaseFigures> two_phase)
    : m_recent_capacity(std::min(recent_capacity, kMaxRecent)), m_two_phase(std::move(two_phase)) {}

ZV_OTS_Vesk_TransactionWatch::~ZV_OTS_Vesk_TransactionWatch() {
  // A record still listed would point at a watch that is gone: unhook it.
  for (Shard& shard : m_shards) {
    ZV_MutexLock lock(shard.mutex);
    for (ZV_OTS_Vesk_WatchedTransaction* r = shard.head; r;) {
      // The next pointer is saved first because the record's own links are cleared before the loop
      // moves on.
      ZV_OTS_Vesk_WatchedTransaction* next = r->m_next;
      r->m_listed = false;
      r->m_prev = r->m_next = r->m_index_next = nullptr;
      r = next;
    }
    shard.head = shard.tail = nullptr;
    shard.index.clear();
  }
}

// Threads 0 and 16 both get shard 0, so a shard isn't private to one thread, and its lock is
// needed even for a plain increment.
ZV_OTS_Vesk_TransactionWatch::Shard& ZV_OTS_Vesk_TransactionWatch::own_shard() {
  return m_shards[thread_index() % kShards];
}

void ZV_OTS_Vesk_TransactionWatch::count_superior_gone() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.tally.counters.superiors_gone;
}

void ZV_OTS_Vesk_TransactionWatch::count_refusal(W::Refusal reason) {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.tally.counters.refused[static_cast<std::size_t>(reason)];
}

void ZV_OTS_Vesk_TransactionWatch::count_limit_refusal(W::Limit limit) {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.tally.counters.limit_refused[static_cast<std::size_t>(limit)];
}

void ZV_OTS_Vesk_TransactionWatch::count_import_refused() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.tally.counters.imports_refused;
}

void ZV_OTS_Vesk_TransactionWatch::interposed_activated() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.tally.interposed_activated;
}

// May run on another thread than the matching activation, and so count in another shard. One shard
// can therefore show more deactivations than activations; only the sums over the shards mean
// anything, which is why add_up() subtracts last.
void ZV_OTS_Vesk_TransactionWatch::interposed_deactivated() {
  Shard& s = own_shard();
  ZV_MutexLock lock(s.mutex);
  ++s.tally.interposed_deactivated;
}

// Listing and counting the creation happen under one hold of the lock, so a reader never sees a
// listed record that isn't counted. The record goes to the tail, which keeps the list in the order
// of listing, and snapshot() relies on that when it stops after max_live records.
void ZV_OTS_Vesk_TransactionWatch::list(ZV_OTS_Vesk_WatchedTransaction* record) {
  const unsigned index = thread_index() % kShards;
  // Hashed before the lock; the index only reads it.
  record->m_hash = ZV_OTS_OTID::hash(*record->m_otid);
  Shard& s = m_shards[index];
  ZV_MutexLock lock(s.mutex);
  s.index.insert(record);  // first: it may throw, with nothing changed
  // Remembered because end() may run on a thread of another shard and must come back to this one
  // to unlink the record.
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
  ++s.tally.counters.created;
  if (record->m_imported) ++s.tally.counters.imports;
}

// Only the first call for a listed record counts: it clears m_listed under the lock, and a later
// call returns false with no counter, histogram or ring touched. The times and the ring entry are
// prepared before the lock to keep the hold short, so a call that returns false has done that work
// for nothing.
bool ZV_OTS_Vesk_TransactionWatch::end(ZV_OTS_Vesk_WatchedTransaction* record, W::Outcome outcome,
                                       W::RollbackCause cause, std::string why) {
  const auto now = std::chrono::steady_clock::now();
  const double lifetime = seconds_between(record->m_created, now);
  const std::int64_t since = record->m_completing_since_ns.load(std::memory_order_relaxed);
  // A zero start time means completion never began; -1 then marks that there is nothing to
  // observe, and the completion histogram is skipped below. The lifetime is observed in either
  // case.
  const double completion =
      since == 0 ? -1
                 : std::chrono::duration<double>(now.time_since_epoch() -
                                                 std::chrono::nanoseconds(since))
                       .count();
  // Made before the lock; its sequence is set under it, before it is
  // shared.
  std::shared_ptr<Ended> entry;
  if (m_recent_capacity > 0) {
    entry = std::make_shared<Ended>(Ended{0, *record->m_otid, outcome, cause, std::move(why),
                                          lifetime, std::chrono::system_clock::now(),
                                          record->m_imported});
  }
  // The outcome the ring drops goes after the lock is released.
  std::shared_ptr<const Ended> dropped;
  // The record's shard, not the calling thread's: its links, its index entry and its creation
  // count live there, and created minus ended would stop matching the list if the end were counted
  // elsewhere.
  Shard& s = m_shards[record->m_shard];
  ZV_MutexLock lock(s.mutex);
  if (!record->m_listed) return false;
  record->m_listed = false;
  // Without a neighbour on one side, the record was the head or the tail, so the shard's own
  // pointer moves instead. A sole record takes both else branches and leaves head and tail null.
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
  s.index.erase(record);
  Tally& t = s.tally;
  ++t.ended;
  W::Counters& c = t.counters;
  switch (outcome) {
    case W::Outcome::committed: ++c.committed; break;
    case W::Outcome::heuristic: ++c.heuristic; break;
    case W::Outcome::unknown: ++c.unknown; break;
    // Every cause other than call and timeout, RollbackCause::none included, is counted as a
    // failure, so the three rollback counters together cover all rollbacks.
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
  t.lifetime.observe(lifetime_bounds(), lifetime);
  if (completion >= 0) t.completion.observe(completion_bounds(), completion);
  // The entry is null when the capacity is 0, so the modulo below never divides by zero.
  if (entry) {
    // The counter is shared by all shards, so sequences are unique and start at 1. Taking the
    // number under the shard lock makes it rise in the order a ring is filled, and comparing it
    // tells the newer of two outcomes even across shards.
    entry->sequence = m_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    // With a capacity of 3, the first three ends are appended and recent_next goes 1, 2, 0; the
    // fourth end then overwrites slot 0, the oldest, and recent_next becomes 1.
    if (s.recent.size() < m_recent_capacity) {
      s.recent.push_back(RecentSlot{record->m_hash, std::move(entry)});
    } else {
      RecentSlot& slot = s.recent[s.recent_next];
      dropped = std::move(slot.ended);
      slot = RecentSlot{record->m_hash, std::move(entry)};
    }
    s.recent_next = (s.recent_next + 1) % m_recent_capacity;
  }
  return true;
}

// The caller holds the record's shard lock, which keeps the record listed while it is read. The
// row stores an offset into the byte buffer rather than a pointer, so it stays valid if the buffer
// grows and moves.
void ZV_OTS_Vesk_TransactionWatch::copy_live(const ZV_OTS_Vesk_WatchedTransaction& r,
                                             std::vector<RawLive>& out,
                                             std::vector<CORBA::Octet>& bytes) {
  const CosTransactions::otid_t& otid = *r.m_otid;
  const CORBA::ULong n = otid.tid.length();
  const std::size_t offset = bytes.size();
  bytes.insert(bytes.end(), otid.tid.get_buffer(), otid.tid.get_buffer() + n);
  out.push_back(RawLive{r.m_created, r.m_completing_since_ns.load(std::memory_order_relaxed),
                        offset, n, otid.formatID, otid.bqual_length, r.m_timeout_seconds,
                        r.m_synchronizations.load(std::memory_order_relaxed),
                        static_cast<unsigned char>(r.m_state.load(std::memory_order_relaxed)),
                        r.m_has_resource.load(std::memory_order_relaxed), r.m_imported});
}

// Rebuilds an otid from the copied bytes, so the record itself, which may have ended by now, isn't
// touched.
W::LiveTransaction ZV_OTS_Vesk_TransactionWatch::format_live(
    const RawLive& raw, const std::vector<CORBA::Octet>& bytes,
    std::chrono::steady_clock::time_point now) {
  CosTransactions::otid_t otid;
  otid.formatID = raw.format_id;
  otid.bqual_length = raw.bqual_length;
  otid.tid.length(raw.tid_length);
  if (raw.tid_length > 0) {
    std::memcpy(otid.tid.get_buffer(), bytes.data() + raw.tid_offset, raw.tid_length);
  }
  W::LiveTransaction t;
  t.otid = ZV_OTS_OTID::to_string(otid);
  t.age_seconds = seconds_between(raw.created, now);
  // A timeout of 0 leaves timeout_left_seconds at its default. Otherwise the rest can be negative:
  // a timeout of 30 seconds at an age of 32 gives -2.
  if (raw.timeout_seconds != 0) {
    t.timeout_left_seconds = static_cast<double>(raw.timeout_seconds) - t.age_seconds;
  }
  t.status = state_name(static_cast<ZV_OTS_Vesk_WatchedTransaction::State>(raw.state));
  t.has_resource = raw.has_resource;
  t.synchronizations = raw.synchronizations;
  t.imported = raw.imported;
  if (raw.completing_since_ns != 0) {
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    t.completing_seconds = static_cast<double>(now_ns - raw.completing_since_ns) / 1e9;
  }
  return t;
}

W::RecentOutcome ZV_OTS_Vesk_TransactionWatch::format_ended(const Ended& e) {
  return W::RecentOutcome{e.sequence,         ZV_OTS_OTID::to_string(e.otid), e.outcome, e.cause,
                          e.why,              e.duration_seconds,             e.ended_at,
                          e.imported};
}

// Works on copies and needs no lock. The histogram counts are sized here to one more than the
// bounds, matching the arrays they are added from index by index.
void ZV_OTS_Vesk_TransactionWatch::add_up(const std::array<Tally, kShards>& tallies,
                                          W::Metrics& m) {
  m.completion_seconds.bounds = completion_bounds();
  m.completion_seconds.counts.assign(kCompletionBounds + 1, 0);
  m.lifetime_seconds.bounds = lifetime_bounds();
  m.lifetime_seconds.counts.assign(kLifetimeBounds + 1, 0);
  auto add_buckets = [](W::Histogram& h, const auto& b) {
    for (std::size_t i = 0; i < b.counts.size(); ++i) h.counts[i] += b.counts[i];
    h.sum += b.sum;
    h.count += b.count;
  };
  std::uint64_t interposed_on = 0, interposed_off = 0;
  W::Counters& total = m.counters;
  for (const Tally& t : tallies) {
    const W::Counters& c = t.counters;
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
    // Can't go below zero within a shard, because an end is counted in the shard that counted the
    // creation.
    total.live += c.created - t.ended;
    interposed_on += t.interposed_activated;
    interposed_off += t.interposed_deactivated;
    add_buckets(m.completion_seconds, t.completion);
    add_buckets(m.lifetime_seconds, t.lifetime);
  }
  // Subtracted only after summing: an activation counted in shard 2 and its deactivation in shard
  // 5 would make shard 5 alone wrap around to a huge unsigned number. The comparison keeps the
  // result at 0 if the sums are ever the other way round.
  total.interposed_live = interposed_on >= interposed_off ? interposed_on - interposed_off : 0;
}

namespace {

// Every shard lock of `shards`, taken in ascending index (the lock order)
// and released by unlock() or, should anything throw, on the way out. The
// analysis follows locks by name only, not one per element of an array:
// what is read under these is read in functions it does not check.
template <class Shards>
class AllShardLocks {
 public:
  explicit AllShardLocks(const Shards& shards) ZV_NO_THREAD_SAFETY_ANALYSIS : m_shards(shards) {
    for (const auto& shard : m_shards) shard.mutex.lock();
    m_held = true;
  }
  ~AllShardLocks() { unlock(); }
  AllShardLocks(const AllShardLocks&) = delete;
  AllShardLocks& operator=(const AllShardLocks&) = delete;
  void unlock() ZV_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_held) return;
    // Cleared first, so that the destructor does nothing after an explicit unlock() and no mutex
    // is released twice.
    m_held = false;
    for (const auto& shard : m_shards) shard.mutex.unlock();
  }

 private:
  const Shards& m_shards;
  bool m_held = false;
};

}  // namespace

// Not checked by the thread-safety analysis: it holds every shard lock at
// once (AllShardLocks). Everything of a shard below is read between the
// locks' construction and their unlock().
W::Metrics ZV_OTS_Vesk_TransactionWatch::metrics() const ZV_NO_THREAD_SAFETY_ANALYSIS {
  std::array<Tally, kShards> tallies;
  {
    AllShardLocks<std::array<Shard, kShards>> locks(m_shards);
    for (unsigned i = 0; i < kShards; ++i) tallies[i] = m_shards[i].tally;
  }
  W::Metrics m;
  m.taken_at = std::chrono::system_clock::now();
  add_up(tallies, m);
  if (m_two_phase) m.two_phase = m_two_phase->metrics();
  return m;
}

// Not checked by the thread-safety analysis, as metrics().
W::Snapshot ZV_OTS_Vesk_TransactionWatch::snapshot(std::size_t max_live) const
    ZV_NO_THREAD_SAFETY_ANALYSIS {
  // Room for what the copy takes, reserved before the locks: the live
  // transactions each shard has now (a few more may come meanwhile) and
  // every outcome the rings may hold.
  std::size_t expected = 0;
  // Only an estimate, as the shards are locked one after another. With 100 live in all and a large
  // max_live, it reserves 100 + 12 + 16 = 128 rows. If more arrive, the vectors just grow under
  // the locks.
  for (const Shard& s : m_shards) {
    ZV_MutexLock lock(s.mutex);
    const std::uint64_t live = s.tally.counters.created - s.tally.ended;
    expected += static_cast<std::size_t>(std::min<std::uint64_t>(live, max_live));
  }
  expected += expected / 8 + (max_live > 0 ? 16 : 0);
  constexpr std::size_t kTypicalTid = 64;
  std::vector<RawLive> raw;
  raw.reserve(expected);
  std::vector<CORBA::Octet> bytes;
  bytes.reserve(expected * kTypicalTid);
  std::vector<std::shared_ptr<const Ended>> recent;
  recent.reserve(kShards * m_recent_capacity);
  std::array<Tally, kShards> tallies;

  AllShardLocks<std::array<Shard, kShards>> locks(m_shards);
  // Read once every lock is held, so all ages refer to the moment of the copy and don't grow with
  // the time spent sorting and formatting.
  const auto now = std::chrono::steady_clock::now();
  const auto taken_at = std::chrono::system_clock::now();
  for (unsigned i = 0; i < kShards; ++i) {
    const Shard& s = m_shards[i];
    tallies[i] = s.tally;
    // Each shard's list is oldest first: its first max_live are all that
    // can be among the oldest max_live overall.
    std::size_t taken = 0;
    for (const ZV_OTS_Vesk_WatchedTransaction* r = s.head; r && taken < max_live;
         r = r->m_next, ++taken) {
      copy_live(*r, raw, bytes);
    }
    for (const RecentSlot& slot : s.recent) recent.push_back(slot.ended);
  }
  locks.unlock();

  W::Snapshot snap;
  W::Metrics m;
  add_up(tallies, m);
  snap.counters = m.counters;
  snap.completion_seconds = std::move(m.completion_seconds);
  snap.lifetime_seconds = std::move(m.lifetime_seconds);
  snap.recent_capacity = m_recent_capacity;
  snap.taken_at = taken_at;
  if (m_two_phase) snap.two_phase = m_two_phase->view(max_live);

  // Newest first. Each ring keeps its shard's last m_recent_capacity outcomes, so the newest
  // overall are surely among the merged ones: with a capacity of 100, up to 1600 pointers are
  // sorted and cut to 100.
  std::sort(recent.begin(), recent.end(),
            [](const auto& a, const auto& b) { return a->sequence > b->sequence; });
  if (recent.size() > m_recent_capacity) recent.resize(m_recent_capacity);
  snap.recent.reserve(recent.size());
  for (const auto& e : recent) snap.recent.push_back(format_ended(*e));

  // Only the rows move; the tid bytes stay where they are, and each row still finds its own
  // through its offset.
  std::stable_sort(raw.begin(), raw.end(),
                   [](const RawLive& a, const RawLive& b) { return a.created < b.created; });
  // Taken from the counters, since the rows were already cut per shard: with max_live 10 and 50
  // live in a single shard, just 10 rows were copied, yet the list is truncated.
  snap.live_truncated = snap.counters.live > max_live;
  if (raw.size() > max_live) raw.resize(max_live);
  snap.live.reserve(raw.size());
  for (const RawLive& r : raw) snap.live.push_back(format_live(r, bytes, now));
  return snap;
}

// A text can stand for several otids, so each candidate is hashed once up front and tried in every
// shard. A live match ends the search at once and wins over an ended one from an earlier shard; an
// ended match doesn't end it, as a later shard may hold a live or a newer one.
W::Lookup ZV_OTS_Vesk_TransactionWatch::find(const std::string& otid_text) const {
  W::Lookup found;
  const std::vector<CosTransactions::otid_t> otids = ZV_OTS_Vesk_OtidText::parse(otid_text);
  if (otids.empty()) return found;
  std::vector<std::uint32_t> hashes;
  for (const CosTransactions::otid_t& o : otids) hashes.push_back(ZV_OTS_OTID::hash(o));
  // Room for one live copy, reserved before the locks.
  std::vector<RawLive> raw;
  raw.reserve(1);
  std::vector<CORBA::Octet> bytes;
  bytes.reserve(otid_text.size());
  std::shared_ptr<const Ended> ended;
  std::chrono::steady_clock::time_point now;
  for (const Shard& s : m_shards) {
    ZV_MutexLock lock(s.mutex);
    for (std::size_t i = 0; i < otids.size(); ++i) {
      if (const ZV_OTS_Vesk_WatchedTransaction* r = s.index.find(otids[i], hashes[i])) {
        now = std::chrono::steady_clock::now();
        copy_live(*r, raw, bytes);
        break;
      }
    }
    if (!raw.empty()) break;
    for (const RecentSlot& slot : s.recent) {
      // Skips outcomes older than the best so far, before any comparison of ids.
      if (ended && slot.ended->sequence < ended->sequence) continue;
      for (std::size_t i = 0; i < otids.size(); ++i) {
        // The stored hash rules out nearly all slots cheaply; equal hashes don't prove equal ids,
        // so the otids are compared too.
        if (slot.hash == hashes[i] && ZV_OTS_OTID::equals(slot.ended->otid, otids[i])) {
          ended = slot.ended;
          break;
        }
      }
    }
  }
  if (!raw.empty()) {
    found.live = format_live(raw.front(), bytes, now);
  } else if (ended) {
    found.ended = format_ended(*ended);
  }
  return found;
}
