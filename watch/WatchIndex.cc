#include "watch/WatchIndex.h"

#include <new>

#include "platform/ots/OTID.h"
#include "watch/WatchedTransaction.h"

namespace {

// The bucket of `hash` among 2^bits: the top bits of a multiplicative
// mix, so that hashes that differ in any bits spread.
std::size_t bucket_of(std::uint32_t hash, unsigned bits) {
  if (bits == 0) return 0;
  return static_cast<std::size_t>((hash * 0x9E3779B1u) >> (32 - bits));
}

}  // namespace

ZV_OTS_Vesk_WatchedTransaction** ZV_OTS_Vesk_WatchIndex::Table::chain(std::uint32_t hash) const {
  return &heads[bucket_of(hash, bits)];
}

ZV_OTS_Vesk_WatchedTransaction** ZV_OTS_Vesk_WatchIndex::chain(std::uint32_t hash) const {
  if (m_old.size != 0 && bucket_of(hash, m_old.bits) >= m_drained) return m_old.chain(hash);
  return m_table.chain(hash);
}

void ZV_OTS_Vesk_WatchIndex::drain_one() {
  ZV_OTS_Vesk_WatchedTransaction* r = m_old.heads[m_drained];
  m_old.heads[m_drained] = nullptr;
  ++m_drained;
  while (r) {
    ZV_OTS_Vesk_WatchedTransaction* next = r->m_index_next;
    ZV_OTS_Vesk_WatchedTransaction** head = m_table.chain(r->m_hash);
    r->m_index_next = *head;
    *head = r;
    r = next;
  }
  if (m_drained == m_old.size) {
    m_old = Table{};
    m_drained = 0;
  }
}

void ZV_OTS_Vesk_WatchIndex::insert(ZV_OTS_Vesk_WatchedTransaction* record) {
  if (m_size + 1 > m_table.size) {
    // Not expected while the old table drains (it empties within half as
    // many insertions as it takes to fill the new one), but if so, finish
    // it first.
    while (m_old.size != 0) drain_one();
    const std::size_t size = m_table.size == 0 ? kFirstSize : m_table.size * 2;
    auto* heads = static_cast<ZV_OTS_Vesk_WatchedTransaction**>(
        std::calloc(size, sizeof(ZV_OTS_Vesk_WatchedTransaction*)));
    if (!heads) throw std::bad_alloc();
    m_old = std::move(m_table);
    m_drained = 0;
    m_table.heads.reset(heads);
    m_table.size = size;
    m_table.bits = 0;
    while ((std::size_t{1} << m_table.bits) < size) ++m_table.bits;
    if (m_old.size == 0) m_old = Table{};
  }
  // Into the old table while its bucket is not moved yet: a record is
  // where chain() looks for it.
  ZV_OTS_Vesk_WatchedTransaction** head = chain(record->m_hash);
  record->m_index_next = *head;
  *head = record;
  ++m_size;
  for (std::size_t i = 0; i < kDrainPerInsert && m_old.size != 0; ++i) drain_one();
}

void ZV_OTS_Vesk_WatchIndex::erase(ZV_OTS_Vesk_WatchedTransaction* record) {
  for (ZV_OTS_Vesk_WatchedTransaction** p = chain(record->m_hash); *p; p = &(*p)->m_index_next) {
    if (*p == record) {
      *p = record->m_index_next;
      record->m_index_next = nullptr;
      --m_size;
      return;
    }
  }
}

const ZV_OTS_Vesk_WatchedTransaction* ZV_OTS_Vesk_WatchIndex::find(
    const CosTransactions::otid_t& otid, std::uint32_t hash) const {
  if (m_table.size == 0) return nullptr;
  for (const ZV_OTS_Vesk_WatchedTransaction* r = *chain(hash); r; r = r->m_index_next) {
    if (r->m_hash == hash && ZV_OTS_OTID::equals(*r->m_otid, otid)) return r;
  }
  return nullptr;
}

void ZV_OTS_Vesk_WatchIndex::clear() {
  m_table = Table{};
  m_old = Table{};
  m_drained = 0;
  m_size = 0;
}
