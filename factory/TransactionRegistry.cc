#include "factory/TransactionRegistry.h"

#include "platform/ots/OTID.h"

ZV_OTS_Vesk_TransactionRegistry::ZV_OTS_Vesk_TransactionRegistry() = default;

ZV_OTS_Vesk_TransactionRegistry::~ZV_OTS_Vesk_TransactionRegistry() {
  for (CORBA::ULong b = 0; b < m_bucket_count; ++b) {
    for (Node* n = m_buckets[b]; n != nullptr;) {
      Node* next = n->next;
      CORBA::release(n->value);
      delete n;
      n = next;
    }
  }
  delete[] m_buckets;
}

void ZV_OTS_Vesk_TransactionRegistry::add_ref() {
  ZV_MutexLock lock(m_mutex);
  ++m_use_count;
}

void ZV_OTS_Vesk_TransactionRegistry::remove_ref() {
  bool last;
  {
    ZV_MutexLock lock(m_mutex);
    last = --m_use_count == 0;
  }
  if (last) delete this;
}

ZV_OTS_Vesk_TransactionRegistry::Node* ZV_OTS_Vesk_TransactionRegistry::lookup(
    const CosTransactions::otid_t& otid, CORBA::ULong hash, Node*& previous) {
  previous = nullptr;
  if (m_bucket_count == 0) return nullptr;
  for (Node* n = m_buckets[hash % m_bucket_count]; n != nullptr; n = n->next) {
    if (n->hash == hash && ZV_OTS_OTID::equals(n->key, otid)) return n;
    previous = n;
  }
  return nullptr;
}

bool ZV_OTS_Vesk_TransactionRegistry::add_transaction(const CosTransactions::otid_t& otid,
                                                      CosTransactions::Control_ptr control) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  ZV_MutexLock lock(m_mutex);
  Node* last = nullptr;
  if (lookup(otid, hash, last) != nullptr) return false;
  if (m_bucket_count == 0) {
    m_buckets = new Node*[BUCKET_COUNT]();
    m_bucket_count = BUCKET_COUNT;
    last = nullptr;
  }
  Node* node = new Node{otid, hash, CosTransactions::Control::_duplicate(control), nullptr};
  // `last` is the chain's final node when the lookup walked the chain.
  if (last) {
    last->next = node;
  } else {
    m_buckets[hash % m_bucket_count] = node;
  }
  ++m_size;
  return true;
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionRegistry::find_transaction(
    const CosTransactions::otid_t& otid) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  ZV_MutexLock lock(m_mutex);
  Node* previous;
  Node* n = lookup(otid, hash, previous);
  return n ? CosTransactions::Control::_duplicate(n->value) : CosTransactions::Control::_nil();
}

bool ZV_OTS_Vesk_TransactionRegistry::remove_transaction(const CosTransactions::otid_t& otid) {
  const CORBA::ULong hash = ZV_OTS_OTID::hash(otid);
  Node* n;
  {
    ZV_MutexLock lock(m_mutex);
    Node* previous;
    n = lookup(otid, hash, previous);
    if (!n) return false;
    if (previous) {
      previous->next = n->next;
    } else {
      m_buckets[hash % m_bucket_count] = n->next;
    }
    --m_size;
  }
  // Releasing a reference can run omniORB code; do it outside the lock.
  CORBA::release(n->value);
  delete n;
  return true;
}

std::vector<CosTransactions::Control_var> ZV_OTS_Vesk_TransactionRegistry::get_all_transactions() {
  std::vector<CosTransactions::Control_var> all;
  ZV_MutexLock lock(m_mutex);
  all.reserve(m_size);
  for (CORBA::ULong b = 0; b < m_bucket_count; ++b) {
    for (Node* n = m_buckets[b]; n != nullptr; n = n->next) {
      all.emplace_back(CosTransactions::Control::_duplicate(n->value));
    }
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
  ZV_MutexLock lock(m_mutex);
  return m_use_count;
}
