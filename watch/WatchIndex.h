// ZV_OTS_Vesk_WatchIndex: the live records of one shard of a watch by the
// hash of their otid, so that one transaction is found among many without
// going through the list.
//
// A chained hash table whose chains run through the records themselves
// (each record's m_index_next), at most one chain per record: it costs one
// pointer per record plus one to two per bucket. It grows by doubling when
// it holds as many records as buckets; the old table is then moved into the
// new a few buckets per insertion, so that no single call relinks more than
// a few chains, and it is freed once empty. Finding looks in both while
// both exist.
//
// Not thread-safe: its owner (the shard) holds its lock around every call.
// A table is allocated zeroed by calloc, whose fresh pages the kernel
// zeroes on first touch, so growing costs no pass over the new table while
// the lock is held. Nothing here calls out.
#ifndef ZV_WATCH_WATCH_INDEX_H
#define ZV_WATCH_WATCH_INDEX_H

#include <CosTransactions.hh>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class ZV_OTS_Vesk_WatchedTransaction;

class ZV_OTS_Vesk_WatchIndex {
 public:
  ZV_OTS_Vesk_WatchIndex() = default;
  ZV_OTS_Vesk_WatchIndex(const ZV_OTS_Vesk_WatchIndex&) = delete;
  ZV_OTS_Vesk_WatchIndex& operator=(const ZV_OTS_Vesk_WatchIndex&) = delete;

  // Adds `record`, whose m_hash is set and which is in no index. May
  // allocate a table twice the size; moves at most kDrainPerInsert old
  // buckets. Throws std::bad_alloc, with the index unchanged.
  void insert(ZV_OTS_Vesk_WatchedTransaction* record);
  // Takes `record`, which is in this index, out.
  void erase(ZV_OTS_Vesk_WatchedTransaction* record);
  // The record in this index whose otid equals `otid` (of hash `hash`), or
  // null.
  const ZV_OTS_Vesk_WatchedTransaction* find(const CosTransactions::otid_t& otid,
                                             std::uint32_t hash) const;
  // Forgets every record (their links are left as they are).
  void clear();

  std::size_t size() const { return m_size; }
  // Buckets allocated, both tables (for tests of the growth).
  std::size_t buckets() const { return m_table.size + m_old.size; }

 private:
  static constexpr std::size_t kFirstSize = 16;
  static constexpr std::size_t kDrainPerInsert = 2;

  struct FreeTable {
    void operator()(ZV_OTS_Vesk_WatchedTransaction** p) const { std::free(p); }
  };
  struct Table {
    std::unique_ptr<ZV_OTS_Vesk_WatchedTransaction*[], FreeTable> heads;
    std::size_t size = 0;  // a power of two, or 0
    unsigned bits = 0;     // log2(size)
    // The chain of `hash` in this table.
    ZV_OTS_Vesk_WatchedTransaction** chain(std::uint32_t hash) const;
  };

  // The chain that holds, or would hold, a record of `hash`: the old
  // table's when its bucket is not moved yet, else the new one's.
  ZV_OTS_Vesk_WatchedTransaction** chain(std::uint32_t hash) const;
  // Moves the old table's next bucket into the new one.
  void drain_one();

  Table m_table;
  Table m_old;               // being moved into m_table, from bucket m_drained on
  std::size_t m_drained = 0;
  std::size_t m_size = 0;
};

#endif
