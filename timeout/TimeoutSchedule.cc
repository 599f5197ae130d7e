/*
 * Keeps records in per-tick lists: add links a record at the front of its tick's entry, and remove
 * unlinks it through the map position add stored in it. take_due picks a record and leaves the
 * unlinking to remove. An entry lives only while it has records, so the first entry can always
 * supply one.
 */
#include "timeout/TimeoutSchedule.h"

#include <iterator>

#include "timeout/Timeout.h"

ZV_OTS_Vesk_TimeoutSchedule::Ticks::iterator ZV_OTS_Vesk_TimeoutSchedule::new_tick(
    Ticks::const_iterator hint, std::uint64_t tick) {
  if (m_spare.empty()) return m_ticks.emplace_hint(hint, tick, Tick{});
  m_spare.key() = tick;
  m_spare.mapped() = Tick{};
  // Moving the node in leaves m_spare empty, ready to keep another entry.
  return m_ticks.insert(hint, std::move(m_spare));
}

void ZV_OTS_Vesk_TimeoutSchedule::add(ZV_OTS_Vesk_Timeout* record, std::uint64_t tick) {
  Ticks::iterator it;
  if (m_ticks.empty() || std::prev(m_ticks.end())->first < tick) {
    // Due after everything listed: a new last entry, found without a search.
    it = new_tick(m_ticks.end(), tick);
  } else if (std::prev(m_ticks.end())->first == tick) {
    it = std::prev(m_ticks.end());  // due with the last tick: the usual case
  } else {
    // Never end(), since the last tick is later: with 5 and 9 listed, 7 finds 9 and goes before
    // it.
    it = m_ticks.lower_bound(tick);
    if (it->first != tick) it = new_tick(it, tick);
  }
  Tick& t = it->second;
  // The record is first written here, after the allocation that may throw.
  record->m_tick = it;
  record->m_prev = nullptr;
  record->m_next = t.first;
  if (t.first) t.first->m_prev = record; else t.last = record;
  t.first = record;
}

void ZV_OTS_Vesk_TimeoutSchedule::remove(ZV_OTS_Vesk_Timeout* record) {
  // A copy, because m_tick is cleared before the entry is extracted or erased.
  const Ticks::iterator it = record->m_tick;
  Tick& t = it->second;
  if (record->m_prev) record->m_prev->m_next = record->m_next; else t.first = record->m_next;
  if (record->m_next) record->m_next->m_prev = record->m_prev; else t.last = record->m_prev;
  record->m_prev = record->m_next = nullptr;
  record->m_tick = Ticks::iterator{};
  if (t.first) return;
  // The tick's last record: its entry goes, and one is kept for the next
  // new tick.
  if (m_spare.empty()) {
    m_spare = m_ticks.extract(it);
  } else {
    m_ticks.erase(it);
  }
}

ZV_OTS_Vesk_Timeout* ZV_OTS_Vesk_TimeoutSchedule::take_due(std::uint64_t tick) {
  if (m_ticks.empty() || m_ticks.begin()->first > tick) return nullptr;
  ZV_OTS_Vesk_Timeout* record = m_ticks.begin()->second.first;
  remove(record);
  return record;
}

std::vector<std::uint64_t> ZV_OTS_Vesk_TimeoutSchedule::ticks() const {
  std::vector<std::uint64_t> out;
  // One value per record: two due at 5 and one at 9 give 5, 5, 9.
  for (const auto& [tick, t] : m_ticks) {
    for (const ZV_OTS_Vesk_Timeout* r = t.first; r != nullptr; r = r->m_next) out.push_back(tick);
  }
  return out;
}
