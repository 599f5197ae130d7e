// ZV_OTS_Vesk_TransactionRegistry: the live objects of one per-ORB state,
// by otid: its transactions and the interposed resources of the imported
// ones (see ZV_OTS_Vesk_ListedObject). Each entry holds its object (a
// counted hold), which leaves the registry when it ends. One otid may have
// several entries: an imported transaction and its resource, and a foreign
// transaction imported from several superiors (only one of which can be
// its real one) has one subordinate and one resource for each.
//
// A hash table of 1597 buckets, created at the first insertion and never
// resized; within a bucket, entries stand in insertion order. Each bucket is
// a contiguous array of (hash, key, hold) entries, so that a lookup in a
// long chain scans sequential memory and compares otids only where the
// hashes match; the key is the object's own otid, never a copy. Shared by the
// per-ORB state, the factory and every transaction through a use count: the
// holder that drops the last use frees it.
//
// Thread-safe. Lock order: the registry's mutex is the innermost lock of
// the service (a transaction and an interposed resource take it under
// their own m_mutex, the factory under its m_mutex); the registry calls
// nothing of the service while holding it, and drops the holds it lets go
// after releasing it.
#ifndef ZV_FACTORY_TRANSACTION_REGISTRY_H
#define ZV_FACTORY_TRANSACTION_REGISTRY_H

#include <CosTransactions.hh>

#include <atomic>
#include <memory>
#include <vector>

#include "service/TransactionDirectory.h"
#include "platform/base/ZV_Mutex.h"

class ZV_OTS_Vesk_TransactionRegistry final : public ZV_OTS_Vesk_TransactionDirectory {
 public:
  // The bucket count chosen at the first insertion.
  static constexpr CORBA::ULong BUCKET_COUNT = 1597;

  // An empty registry (no buckets yet) with a use count of 1.
  ZV_OTS_Vesk_TransactionRegistry();
  ZV_OTS_Vesk_TransactionRegistry(const ZV_OTS_Vesk_TransactionRegistry&) = delete;
  ZV_OTS_Vesk_TransactionRegistry& operator=(const ZV_OTS_Vesk_TransactionRegistry&) = delete;

  // Adds one use.
  void _add_ref() override;
  // Drops one use; the last one destroys and frees the registry (dropping
  // every stored hold). The caller must not touch it afterwards.
  void _remove_ref() override;

  // Enters `object` (taking a hold of its own) under `otid`, behind the
  // entries of that otid there are already. The entry keeps a pointer to
  // `otid`, not a copy: it must be the object's own otid, or otherwise
  // outlive the entry. Returns false and changes nothing when `object` is a
  // transaction, `limit` is not 0 and the registry lists that many
  // transactions.
  bool add(const CosTransactions::otid_t& otid, ZV_OTS_Vesk_ListedObject* object,
           CORBA::ULong limit = 0) override ZV_EXCLUDES(m_mutex);

  // The transactions entered under `otid`, in the order they were entered,
  // each with a hold that the caller owns; usually one or none. (Taken
  // under the lock, so that a concurrent removal cannot drop one under the
  // caller's feet.)
  std::vector<ZV_OTS_Vesk_ListedTransactionPtr> find_transactions(
      const CosTransactions::otid_t& otid) ZV_EXCLUDES(m_mutex);

  // Removes the entry of `object` under `otid`, dropping its hold after
  // the lock. Returns whether there was one.
  bool remove(const CosTransactions::otid_t& otid, ZV_OTS_Vesk_ListedObject* object) override
      ZV_EXCLUDES(m_mutex);

  // A snapshot: a hold on every entered object, by ascending bucket and,
  // within a bucket, in insertion order.
  std::vector<ZV_OTS_Vesk_ListedObjectPtr> get_all() ZV_EXCLUDES(m_mutex);
  // The same, transactions only.
  std::vector<ZV_OTS_Vesk_ListedTransactionPtr> get_all_transactions() ZV_EXCLUDES(m_mutex);

  // The number of transactions listed; read without the lock, so it may be
  // a moment behind a concurrent change.
  CORBA::ULong size() const { return m_size.load(std::memory_order_relaxed); }
  // The number of entries of every kind; the same.
  CORBA::ULong entries() const { return m_entries.load(std::memory_order_relaxed); }
  // For tests and diagnostics.
  CORBA::ULong bucket_count() ZV_EXCLUDES(m_mutex);
  CORBA::Long use_count();

 private:
  ~ZV_OTS_Vesk_TransactionRegistry();

  // One entry, 24 bytes in its bucket and nothing beside: the key is the
  // object's own otid, which lives as long as the hold.
  struct Slot {
    CORBA::ULong hash;  // ZV_OTS_OTID::hash(*key)
    bool transaction;   // the value is a transaction (in what would be padding)
    const CosTransactions::otid_t* key;
    ZV_OTS_Vesk_ListedObjectPtr value;
    // The value as the transaction it is; only when `transaction`.
    ZV_OTS_Vesk_ListedTransaction* as_transaction() const {
      return static_cast<ZV_OTS_Vesk_ListedTransaction*>(value.get());
    }
  };
  using Bucket = std::vector<Slot>;

  // Whether `slot` is an entry of `otid`. Called under m_mutex (the slot is
  // the table's); static, so the analysis is not told.
  static bool holds(const Slot& slot, const CosTransactions::otid_t& otid, CORBA::ULong hash);

  // Every transaction holds a use from its creation to its destruction:
  // counted without the lock, which guards the table only.
  std::atomic<CORBA::Long> m_use_count{1};
  ZV_Mutex m_mutex;  // innermost lock; guards everything below
  // m_bucket_count buckets, or null.
  std::unique_ptr<Bucket[]> m_buckets ZV_GUARDED_BY(m_mutex);
  CORBA::ULong m_bucket_count ZV_GUARDED_BY(m_mutex) = 0;
  // Written under m_mutex, read without it by size() and entries() (so
  // not ZV_GUARDED_BY): the transactions, and the entries of every kind.
  std::atomic<CORBA::ULong> m_size{0};
  std::atomic<CORBA::ULong> m_entries{0};
};

#endif
