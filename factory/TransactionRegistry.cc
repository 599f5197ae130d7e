/*
 * Keeps transactions in a hash table keyed by otid, with m_mutex guarding the table and a separate
 * atomic count deciding how long the registry itself lives. Adding, finding and removing hash the
 * otid before they lock, pick the bucket by remainder and let lookup find the slot. What a caller
 * gets out is a counted hold, so it can go on using the transaction once the lock is released.
 */
#include "factory/TransactionRegistry.h"

#include "platform/ots/OTID.h"

ZV_OTS_Vesk_TransactionRegistry::ZV_OTS_Vesk_TransactionRegistry() = default;

ZV_OTS_Vesk_TransactionRegistry::~ZV_OTS_Vesk_TransactionRegistry() = default;

void ZV_OTS_Vesk_TransactionRegistry::_add_ref() {
  m_use_count.fetch_add(1, std::memory_order_relaxed);
}

void ZV_OTS_Vesk_TransactionRegistry::_remove_ref() {
  // fetch_sub returns the count before the drop, so 1 marks the last use. The acquire-release
  // order makes the other holders' earlier writes visible to the thread that deletes.
  if (m_use_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

long ZV_OTS_Vesk_TransactionRegistry::lookup(const Bucket& bucket,
                                             const CosTransactions::otid_t& otid,
                                             CORBA::ULong hash) {
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    // Different hashes can share a bucket: 6 and 3200 both land in bucket 6, since 3200 % 1597 =
    // 6.
    if (bucket[i].hash == hash && ZV_OTS_OTID::equals(bucket[i].node->key, otid)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

bool ZV_OTS_Vesk_TransactionRegistry::add_transaction(const CosTransactions::otid_t& otid,
                                                      ZV_OTS_Vesk_ListedTransaction* tx) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  ZV_MutexLock lock(m_mutex);
  if (m_bucket_count == 0) {
    // The count is set after the allocation, so if that throws, the table still counts as absent
    // and the next insertion tries again.
    m_buckets = std::make_unique<Bucket[]>(BUCKET_COUNT);
    m_bucket_count = BUCKET_COUNT;
  }
  Bucket& bucket = m_buckets[hash % m_bucket_count];
  if (lookup(bucket, otid, hash) >= 0) return false;
  bucket.push_back(
      Slot{hash, std::make_unique<Node>(Node{otid, ZV_OTS_Vesk_ListedTransactionPtr::share(tx)})});
  ++m_size;
  return true;
}

ZV_OTS_Vesk_ListedTransactionPtr ZV_OTS_Vesk_TransactionRegistry::find_transaction(
    const CosTransactions::otid_t& otid) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  ZV_MutexLock lock(m_mutex);
  if (m_bucket_count == 0) return {};
  const Bucket& bucket = m_buckets[hash % m_bucket_count];
  const long i = lookup(bucket, otid, hash);
  return i >= 0 ? bucket[i].node->value : ZV_OTS_Vesk_ListedTransactionPtr();
}

bool ZV_OTS_Vesk_TransactionRegistry::remove_transaction(const CosTransactions::otid_t& otid) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  // Dropped after the lock: the last hold destroys its transaction.
  std::unique_ptr<Node> node;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_bucket_count == 0) return false;
    Bucket& bucket = m_buckets[hash % m_bucket_count];
    const long i = lookup(bucket, otid, hash);
    if (i < 0) return false;
    // The node is moved out first, so erase destroys an empty slot and no transaction ends under
    // the lock.
    node = std::move(bucket[i].node);
    bucket.erase(bucket.begin() + i);  // the others keep their order
    --m_size;
  }
  return true;
}

std::vector<ZV_OTS_Vesk_ListedTransactionPtr> ZV_OTS_Vesk_TransactionRegistry::get_all_transactions() {
  std::vector<ZV_OTS_Vesk_ListedTransactionPtr> all;
  ZV_MutexLock lock(m_mutex);
  // m_size equals the number of entries, so the pushes below never reallocate. Without a table the
  // loop does not run and the result is empty.
  all.reserve(m_size);
  for (CORBA::ULong b = 0; b < m_bucket_count; ++b) {
    for (const Slot& slot : m_buckets[b]) all.push_back(slot.node->value);
  }
  return all;
}

CORBA::ULong ZV_OTS_Vesk_TransactionRegistry::size() {
  ZV_MutexLock lock(m_mutex);
  return m_size;
}

CORBA::ULong ZV_OTS_Vesk_TransactionRegistry::bucket_count() {
  ZV_MutexLock lock(m_mutex);
  return m_bucket_count;
}

CORBA::Long ZV_OTS_Vesk_TransactionRegistry::use_count() {
  return m_use_count.load(std::memory_order_acquire);
}
