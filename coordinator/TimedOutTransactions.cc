/*
 * Keeps timed-out transactions in a queue ordered by expiry, with one timer record for the front
 * entry. keep() appends and may push out the front, handle_timeout() takes what is due, and
 * close() takes the rest. Each picks its entries under m_mutex and calls retire_timed_out() only
 * after releasing it.
 */
#include "coordinator/TimedOutTransactions.h"

#include <vector>

#include "coordinator/TransactionImpl.h"
#include "timeout/Timeout.h"

// A period or size of zero or less gives m_size 0, so keep() refuses: period_s 0 with size 50
// holds nothing.
ZV_OTS_Vesk_TimedOutTransactions::ZV_OTS_Vesk_TimedOutTransactions(
    std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager, long period_s, long size)
    : m_manager(std::move(manager)),
      m_period(std::chrono::seconds(period_s > 0 ? period_s : 0)),
      m_size(period_s > 0 && size > 0 ? static_cast<std::size_t>(size) : 0) {}

ZV_OTS_Vesk_TimedOutTransactions::~ZV_OTS_Vesk_TimedOutTransactions() {
  if (m_record) m_record->cancel();
}

void ZV_OTS_Vesk_TimedOutTransactions::arm() {
  if (m_record || m_entries.empty()) return;
  const Clock::duration left = m_entries.front().until - Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  try {
    m_record = std::make_unique<ZV_OTS_Vesk_Timeout>(
        m_manager, ms > 0 ? static_cast<std::uint64_t>(ms) : 0, this);
  } catch (...) {
    // Without a record the entries still go when newer ones push them out
    // or at the shut-down.
  }
}

bool ZV_OTS_Vesk_TimedOutTransactions::keep(ZV_OTS_Vesk_TransactionImpl* tx) {
  ZV_OTS_Vesk_TransactionImpl* evicted = nullptr;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_closed || m_size == 0) return false;
    m_entries.push_back({tx, Clock::now() + m_period});
    if (m_entries.size() > m_size) {
      evicted = m_entries.front().tx;
      m_entries.pop_front();
    }
    // A record set for an entry just pushed out stays armed; it fires before the new front is due,
    // and handle_timeout() then arms again.
    arm();
  }
  if (evicted) evicted->retire_timed_out();
  return true;
}

void ZV_OTS_Vesk_TimedOutTransactions::close() {
  std::deque<Entry> all;
  {
    ZV_MutexLock lock(m_mutex);
    m_closed = true;
    all.swap(m_entries);
    if (m_record) {
      // A callback already under way finds nothing to do.
      m_record->cancel();
      m_record.reset();
    }
  }
  for (const Entry& e : all) e.tx->retire_timed_out();
}

void ZV_OTS_Vesk_TimedOutTransactions::handle_timeout() {
  std::vector<ZV_OTS_Vesk_TransactionImpl*> due;
  {
    ZV_MutexLock lock(m_mutex);
    if (!m_record) return;  // taken away by close()
    // Must be cleared before arm(), which returns at once while a record exists.
    m_record.reset();  // off the manager's list already
    const Clock::time_point now = Clock::now();
    // All entries get the same period, so the first one not yet due ends the search.
    while (!m_entries.empty() && m_entries.front().until <= now) {
      due.push_back(m_entries.front().tx);
      m_entries.pop_front();
    }
    arm();
  }
  for (ZV_OTS_Vesk_TransactionImpl* tx : due) tx->retire_timed_out();
}
