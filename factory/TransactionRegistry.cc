/*
 * Keeps hold-counted objects in buckets chosen by the hash of their otid. add and remove change
 * the table and its two counters together under m_mutex, so the counters are exact for whoever
 * holds that lock. Lookups and snapshots copy holds out under the lock, and the caller then works
 * on them without it. Hashing comes before locking, which keeps the locked part short.
 */
#include "factory/TransactionRegistry.h"

#include <algorithm>

#include "platform/ots/OTID.h"

ZV_OTS_Vesk_TransactionRegistry::ZV_OTS_Vesk_TransactionRegistry() = default;

ZV_OTS_Vesk_TransactionRegistry::~ZV_OTS_Vesk_TransactionRegistry() = default;

void ZV_OTS_Vesk_TransactionRegistry::_add_ref() {
  m_use_count.fetch_add(1, std::memory_order_relaxed);
}

// Acquire-release ordering makes what other holders did before dropping their use visible to the
// thread that runs the delete.
void ZV_OTS_Vesk_TransactionRegistry::_remove_ref() {
  if (m_use_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The hash goes first because it is cheap; different otids can share one, so equality of the otids
// still decides.
bool ZV_OTS_Vesk_TransactionRegistry::holds(const Slot& slot, const CosTransactions::otid_t& otid,
                                            CORBA::ULong hash) {
  return slot.hash == hash && ZV_OTS_OTID::equals(*slot.key, otid);
}

bool ZV_OTS_Vesk_TransactionRegistry::add(const CosTransactions::otid_t& otid,
                                          ZV_OTS_Vesk_ListedObject* object, CORBA::ULong limit) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  const bool tx = object->as_transaction() != nullptr;
  ZV_MutexLock lock(m_mutex);
  const CORBA::ULong size = m_size.load(std::memory_order_relaxed);
  // Tested under the same lock as the insertion, so two concurrent adds cannot both take the last
  // place. With a limit of 2 and 2 transactions listed, a third is refused, while a resource still
  // enters.
  if (tx && limit != 0 && size >= limit) return false;
  if (m_bucket_count == 0) {
    m_buckets = std::make_unique<Bucket[]>(BUCKET_COUNT);
    m_bucket_count = BUCKET_COUNT;
  }
  // The counters follow the insertion, so if it throws they still match the table.
  m_buckets[hash % m_bucket_count].push_back(
      Slot{hash, tx, &otid, ZV_OTS_Vesk_ListedObjectPtr::share(object)});
  if (tx) m_size.store(size + 1, std::memory_order_relaxed);
  m_entries.store(m_entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

std::vector<ZV_OTS_Vesk_ListedTransactionPtr> ZV_OTS_Vesk_TransactionRegistry::find_transactions(
    const CosTransactions::otid_t& otid) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  std::vector<ZV_OTS_Vesk_ListedTransactionPtr> found;
  ZV_MutexLock lock(m_mutex);
  // Before the first add there are no buckets, and the modulo below would divide by zero.
  if (m_bucket_count == 0) return found;
  for (const Slot& slot : m_buckets[hash % m_bucket_count]) {
    if (slot.transaction && holds(slot, otid, hash)) {
      found.push_back(ZV_OTS_Vesk_ListedTransactionPtr::share(slot.as_transaction()));
    }
  }
  return found;
}

bool ZV_OTS_Vesk_TransactionRegistry::remove(const CosTransactions::otid_t& otid,
                                             ZV_OTS_Vesk_ListedObject* object) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  // Dropped after the lock: the last hold destroys its object.
  ZV_OTS_Vesk_ListedObjectPtr held;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_bucket_count == 0) return false;
    Bucket& bucket = m_buckets[hash % m_bucket_count];
    // Entries of one otid can differ in object, so identity picks the right one.
    auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Slot& slot) {
      return slot.value.get() == object && holds(slot, otid, hash);
    });
    if (it == bucket.end()) return false;
    const bool transaction = it->transaction;
    // Taken out before the erase, so that the object's destructor cannot run under m_mutex.
    held = std::move(it->value);
    bucket.erase(it);  // the others keep their order
    if (transaction) {
      m_size.store(m_size.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    m_entries.store(m_entries.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  return true;
}

std::vector<ZV_OTS_Vesk_ListedObjectPtr> ZV_OTS_Vesk_TransactionRegistry::get_all() {
  std::vector<ZV_OTS_Vesk_ListedObjectPtr> all;
  ZV_MutexLock lock(m_mutex);
  // Writers need the lock held here, so this count is exact and the vector never regrows while
  // copying.
  all.reserve(m_entries.load(std::memory_order_relaxed));
  for (CORBA::ULong b = 0; b < m_bucket_count; ++b) {
    for (const Slot& slot : m_buckets[b]) all.push_back(slot.value);
  }
  return all;
}

std::vector<ZV_OTS_Vesk_ListedTransactionPtr>
ZV_OTS_Vesk_TransactionRegistry::get_all_transactions() {
  std::vector<ZV_OTS_Vesk_ListedTransactionPtr> all;
  ZV_MutexLock lock(m_mutex);
  all.reserve(m_size.load(std::memory_order_relaxed));
  for (CORBA::ULong b = 0; b < m_bucket_count; ++b) {
    for (const Slot& slot : m_buckets[b]) {
      if (slot.transaction) {
        all.push_back(ZV_OTS_Vesk_ListedTransactionPtr::share(slot.as_transaction()));
      }
    }
  }
  return all;
}

CORBA::ULong ZV_OTS_Vesk_TransactionRegistry::bucket_count() {
  ZV_MutexLock lock(m_mutex);
  return m_bucket_count;
}

CORBA::Long ZV_OTS_Vesk_TransactionRegistry::use_count() {
  return m_use_count.load(std::memory_order_acquire);
}
