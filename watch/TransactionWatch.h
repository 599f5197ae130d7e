// ZV_OTS_Vesk_TransactionWatch: the counters, histograms, live list and
// recent outcomes of one ORB's transaction service, cheap enough to stay on
// always.
//
// Everything is kept in kShards shards, each with its own lock, its live
// transactions (in the order they began, and indexed by the hash of their
// otid), its share of the counters and histograms, and a ring of its last
// ended transactions. A thread works in the shard of its own index
// (threads are numbered in the order they first touch a watch), so that
// transaction threads do not meet on a lock or a cache line: a transaction
// is listed and counted in the shard of the thread that made it, and its
// end is counted there too, whichever thread ends it. So in every shard the
// live list holds exactly created minus ended entries, and a snapshot or
// the metrics, which take every shard lock at once, are consistent: the
// live count equals creations minus ends, and the ends add up over the
// outcomes. Under those locks they only copy plain values, otid bytes and
// shared pointers into room reserved before; texts are made after.
//
// Lock order: a shard lock is innermost (taken under a transaction's
// m_mutex, an interposed resource's lock, or none); snapshot and metrics
// take the shard locks in ascending index; find takes one at a time;
// nothing is called while one is held.
//
// Memory: the live list and the index cost one pointer per record and one
// to two per live transaction for the index's buckets; the recent outcomes
// take at most kShards rings of recent_capacity entries each (grown as they
// fill).
#ifndef ZV_WATCH_TRANSACTION_WATCH_H
#define ZV_WATCH_TRANSACTION_WATCH_H

#include <CosTransactions.hh>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "watch/WatchIndex.h"
#include "watch/WatchSnapshot.h"

class ZV_OTS_Vesk_TwoPhaseFigures;
class ZV_OTS_Vesk_WatchedTransaction;

class ZV_OTS_Vesk_TransactionWatch {
 public:
  static constexpr unsigned kShards = 16;
  // The largest number of recent outcomes kept; larger settings are cut.
  static constexpr std::size_t kMaxRecent = 10000;
  static constexpr std::size_t kCompletionBounds = 16;
  static constexpr std::size_t kLifetimeBounds = 13;
  // Bucket bounds, seconds.
  static const std::vector<double>& completion_bounds();
  static const std::vector<double>& lifetime_bounds();

  // Keeps the last `recent_capacity` ended transactions (at most
  // kMaxRecent; 0 keeps none). With `two_phase` (shared; two-phase commit
  // on), snapshots and metrics carry its figures too.
  explicit ZV_OTS_Vesk_TransactionWatch(
      std::size_t recent_capacity,
      std::shared_ptr<const ZV_OTS_Vesk_TwoPhaseFigures> two_phase = nullptr);
  ZV_OTS_Vesk_TransactionWatch(const ZV_OTS_Vesk_TransactionWatch&) = delete;
  ZV_OTS_Vesk_TransactionWatch& operator=(const ZV_OTS_Vesk_TransactionWatch&) = delete;
  // Every record listed here must have ended before.
  ~ZV_OTS_Vesk_TransactionWatch();

  std::size_t recent_capacity() const { return m_recent_capacity; }

  // Counts outside a transaction's record, in the calling thread's shard.
  void count_superior_gone();
  void count_refusal(ZV_OTS_Vesk_Watch::Refusal reason);
  void count_limit_refusal(ZV_OTS_Vesk_Watch::Limit limit);
  void count_import_refused();
  void interposed_activated();
  void interposed_deactivated();

  // Everything at this moment, with at most `max_live` live transactions
  // (the oldest). Takes every shard lock, in order, while it copies the
  // raw fields (not checked by the analysis: see the definition); sorts and
  // makes the texts after. The two-phase figures, and at most `max_live`
  // of each of their lists, are read after the shard locks are released
  // (ZV_OTS_Vesk_TwoPhaseFigures takes its own). The result is the
  // caller's.
  ZV_OTS_Vesk_Watch::Snapshot snapshot(std::size_t max_live) const;

  // The counters and histograms at this moment, no live transaction nor
  // outcome. Takes every shard lock, in order, while it copies them (not
  // checked by the analysis, as snapshot); then the two-phase figures, as
  // snapshot.
  ZV_OTS_Vesk_Watch::Metrics metrics() const;

  // The transaction whose id prints as `otid_text` (ZV_OTS_OTID::to_string):
  // live, else the newest recent outcome with that id. Takes each shard lock
  // in turn, for one look in its index and its ring of outcomes (a
  // transaction's shard holds it either live or ended); makes the texts
  // after.
  ZV_OTS_Vesk_Watch::Lookup find(const std::string& otid_text) const;

 private:
  friend class ZV_OTS_Vesk_WatchedTransaction;

  // An ended transaction; immutable once made, shared between its ring and
  // the readers that copied it.
  struct Ended {
    std::uint64_t sequence;
    CosTransactions::otid_t otid;  // its text is made by the readers
    ZV_OTS_Vesk_Watch::Outcome outcome;
    ZV_OTS_Vesk_Watch::RollbackCause cause;
    std::string why;
    double duration_seconds;
    std::chrono::system_clock::time_point ended_at;
    bool imported;
  };
  struct RecentSlot {
    std::uint32_t hash = 0;  // of the otid
    std::shared_ptr<const Ended> ended;
  };
  template <std::size_t N>
  struct Buckets {
    std::array<std::uint64_t, N + 1> counts{};
    double sum = 0;
    std::uint64_t count = 0;
    void observe(const std::vector<double>& bounds, double seconds);
  };
  // A shard's counts: plain values, copied whole by the readers.
  struct Tally {
    // live, interposed_live unused here.
    ZV_OTS_Vesk_Watch::Counters counters;
    std::uint64_t ended = 0;
    std::uint64_t interposed_activated = 0;
    std::uint64_t interposed_deactivated = 0;
    Buckets<kCompletionBounds> completion;
    Buckets<kLifetimeBounds> lifetime;
  };
  struct alignas(64) Shard {
    // Innermost; guards everything below, and the list and index links of
    // the records listed here (which the analysis is not told).
    mutable ZV_Mutex mutex;
    ZV_OTS_Vesk_WatchedTransaction* head ZV_GUARDED_BY(mutex) = nullptr;  // oldest live
    ZV_OTS_Vesk_WatchedTransaction* tail ZV_GUARDED_BY(mutex) = nullptr;
    ZV_OTS_Vesk_WatchIndex index ZV_GUARDED_BY(mutex);
    Tally tally ZV_GUARDED_BY(mutex);
    std::vector<RecentSlot> recent ZV_GUARDED_BY(mutex);  // a ring of up to the capacity
    std::size_t recent_next ZV_GUARDED_BY(mutex) = 0;
  };
  // A live transaction's fields as copied under its shard lock; its tid
  // bytes are in the reader's buffer at tid_offset.
  struct RawLive {
    std::chrono::steady_clock::time_point created;
    std::int64_t completing_since_ns;
    std::size_t tid_offset;
    CORBA::ULong tid_length;
    CORBA::Long format_id;
    CORBA::Long bqual_length;
    std::uint32_t timeout_seconds;
    std::uint32_t synchronizations;
    unsigned char state;
    bool has_resource;
    bool imported;
  };

  // The calling thread's shard.
  Shard& own_shard();
  // Lists `record` in the calling thread's shard and counts its creation.
  void list(ZV_OTS_Vesk_WatchedTransaction* record);
  // Unlists `record` if it is listed and counts its end; false if it was
  // not listed.
  bool end(ZV_OTS_Vesk_WatchedTransaction* record, ZV_OTS_Vesk_Watch::Outcome outcome,
           ZV_OTS_Vesk_Watch::RollbackCause cause, std::string why);
  // Copies what `r` shows into `out` and its tid bytes onto `bytes` (into
  // room reserved before, where there is).
  static void copy_live(const ZV_OTS_Vesk_WatchedTransaction& r, std::vector<RawLive>& out,
                        std::vector<CORBA::Octet>& bytes);
  // What `raw` shows at `now`, with its otid's text.
  static ZV_OTS_Vesk_Watch::LiveTransaction format_live(const RawLive& raw,
                                                         const std::vector<CORBA::Octet>& bytes,
                                                         std::chrono::steady_clock::time_point now);
  static ZV_OTS_Vesk_Watch::RecentOutcome format_ended(const Ended& e);
  // Counters and histograms of the tallies added up, into `m`.
  static void add_up(const std::array<Tally, kShards>& tallies, ZV_OTS_Vesk_Watch::Metrics& m);

  const std::size_t m_recent_capacity;
  const std::shared_ptr<const ZV_OTS_Vesk_TwoPhaseFigures> m_two_phase;  // null: mode off
  std::array<Shard, kShards> m_shards;
  std::atomic<std::uint64_t> m_sequence{0};
};

#endif
