// ZV_OTS_Vesk_TransactionWatch: the counters, histograms, live list and
// recent outcomes of one ORB's transaction service, cheap enough to stay on
// always.
//
// Everything is kept in kShards shards, each with its own lock, its live
// transactions (in the order they began), its share of the counters and
// histograms, and a ring of its last ended transactions. A thread works in
// the shard of its own index (threads are numbered in the order they first
// touch a watch), so that transaction threads do not meet on a lock or a
// cache line: a transaction is listed and counted in the shard of the thread
// that made it, and its end is counted there too, whichever thread ends it.
// So in every shard the live list holds exactly created minus ended entries,
// and a snapshot, which takes every shard lock at once, is consistent: its
// live count equals creations minus ends, and the ends add up over the
// outcomes.
//
// Lock order: a shard lock is innermost (taken under a transaction's
// m_mutex, an interposed resource's lock, or none); a snapshot takes the
// shard locks in ascending index; nothing is called while one is held.
//
// Memory: the live list costs nothing beyond the records the transactions
// embed; the recent outcomes take at most kShards rings of recent_capacity
// entries each (grown as they fill).
#ifndef ZV_WATCH_TRANSACTION_WATCH_H
#define ZV_WATCH_TRANSACTION_WATCH_H

#include <CosTransactions.hh>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "watch/WatchSnapshot.h"

class ZV_OTS_Vesk_WatchedTransaction;

class ZV_OTS_Vesk_TransactionWatch {
 public:
  static constexpr unsigned kShards = 16;
  // The largest number of recent outcomes kept; larger settings are cut.
  static constexpr std::size_t kMaxRecent = 10000;
  // Bucket bounds, seconds.
  static const std::vector<double>& completion_bounds();
  static const std::vector<double>& lifetime_bounds();

  // Keeps the last `recent_capacity` ended transactions (at most
  // kMaxRecent; 0 keeps none).
  explicit ZV_OTS_Vesk_TransactionWatch(std::size_t recent_capacity);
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
  // (the oldest). Takes every shard lock, in order, while it copies (not
  // checked by the analysis: see the definition).
  ZV_OTS_Vesk_Watch::Snapshot snapshot(std::size_t max_live) const;

 private:
  friend class ZV_OTS_Vesk_WatchedTransaction;

  struct Ended {
    std::uint64_t sequence;
    CosTransactions::otid_t otid;  // its text is made by snapshots
    ZV_OTS_Vesk_Watch::Outcome outcome;
    ZV_OTS_Vesk_Watch::RollbackCause cause;
    std::string why;
    double duration_seconds;
    std::chrono::system_clock::time_point ended_at;
    bool imported;
  };
  struct Buckets {
    std::vector<std::uint64_t> counts;  // bounds + 1
    double sum = 0;
    std::uint64_t count = 0;
    void observe(const std::vector<double>& bounds, double seconds);
  };
  struct alignas(64) Shard {
    // Innermost; guards everything below, and the list links of the
    // records listed here (which the analysis is not told).
    mutable ZV_Mutex mutex;
    ZV_OTS_Vesk_WatchedTransaction* head ZV_GUARDED_BY(mutex) = nullptr;  // oldest live
    ZV_OTS_Vesk_WatchedTransaction* tail ZV_GUARDED_BY(mutex) = nullptr;
    // live, interposed_live unused here.
    ZV_OTS_Vesk_Watch::Counters counters ZV_GUARDED_BY(mutex);
    std::uint64_t ended ZV_GUARDED_BY(mutex) = 0;
    std::uint64_t interposed_activated ZV_GUARDED_BY(mutex) = 0;
    std::uint64_t interposed_deactivated ZV_GUARDED_BY(mutex) = 0;
    Buckets completion ZV_GUARDED_BY(mutex);
    Buckets lifetime ZV_GUARDED_BY(mutex);
    std::vector<Ended> recent ZV_GUARDED_BY(mutex);  // a ring of up to the capacity
    std::size_t recent_next ZV_GUARDED_BY(mutex) = 0;
  };

  // The calling thread's shard.
  Shard& own_shard();
  // Lists `record` in the calling thread's shard and counts its creation.
  void list(ZV_OTS_Vesk_WatchedTransaction* record);
  // Unlists `record` if it is listed and counts its end; false if it was
  // not listed.
  bool end(ZV_OTS_Vesk_WatchedTransaction* record, ZV_OTS_Vesk_Watch::Outcome outcome,
           ZV_OTS_Vesk_Watch::RollbackCause cause, std::string why);

  const std::size_t m_recent_capacity;
  std::array<Shard, kShards> m_shards;
  std::atomic<std::uint64_t> m_sequence{0};
};

#endif
