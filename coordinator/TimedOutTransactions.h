// ZV_OTS_Vesk_TimedOutTransactions: the transactions of one per-ORB state
// that their time-out rolled back and that still answer a late client.
//
// A client that commits after its transaction timed out must learn that it
// timed out (TRANSACTION_ROLLEDBACK with TIMEDOUT), also from another ORB,
// which cannot tell an ended transaction from a reference that never
// existed. So a timed-out transaction stays active, without its
// participants, for `period` seconds, and at most `size` of them at once
// (the oldest goes first); then it is deactivated like any other.
//
// Lock order: m_mutex is taken after nothing else and before the time-out
// manager's lock (arming the record); it is never held while a transaction
// is retired.
#ifndef ZV_COORDINATOR_TIMED_OUT_TRANSACTIONS_H
#define ZV_COORDINATOR_TIMED_OUT_TRANSACTIONS_H

#include <chrono>
#include <deque>
#include <memory>

#include "platform/base/ZV_Mutex.h"
#include "timeout/TimeoutHandler.h"

class ZV_OTS_Vesk_Timeout;
class ZV_OTS_Vesk_TimeoutManager;
class ZV_OTS_Vesk_TransactionImpl;

class ZV_OTS_Vesk_TimedOutTransactions final : public ZV_OTS_Vesk_TimeoutHandler {
 public:
  // Keeps transactions for `period_s` seconds, at most `size` at once; its
  // record is armed with `manager` (shared).
  ZV_OTS_Vesk_TimedOutTransactions(std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager,
                                   long period_s, long size);
  // The caller has called close() first.
  ~ZV_OTS_Vesk_TimedOutTransactions();
  ZV_OTS_Vesk_TimedOutTransactions(const ZV_OTS_Vesk_TimedOutTransactions&) = delete;
  ZV_OTS_Vesk_TimedOutTransactions& operator=(const ZV_OTS_Vesk_TimedOutTransactions&) = delete;

  // Keeps `tx`, which its own servant reference keeps alive and active,
  // answering, until it is retired here (its retire_timed_out() drops that
  // reference). Returns
  // false, taking nothing, when the memory is off or closed. May retire the
  // oldest transaction kept, outside the lock. Takes m_mutex.
  bool keep(ZV_OTS_Vesk_TransactionImpl* tx) ZV_EXCLUDES(m_mutex);

  // Retires every transaction kept and keeps none from now on. Called by
  // the shut-down before the time-out manager stops. Takes m_mutex.
  void close() ZV_EXCLUDES(m_mutex);

  // Retires the transactions whose period is over; re-arms for the next.
  // Takes m_mutex.
  void handle_timeout() override ZV_EXCLUDES(m_mutex);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    ZV_OTS_Vesk_TransactionImpl* tx;  // alive by its own reference until retired
    Clock::time_point until;
  };
  // Arms the record for the oldest entry unless one is armed.
  void arm() ZV_REQUIRES(m_mutex);

  const std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> m_manager;
  const Clock::duration m_period;
  const std::size_t m_size;
  ZV_Mutex m_mutex;  // innermost but for the time-out manager's lock; guards the fields below
  std::deque<Entry> m_entries ZV_GUARDED_BY(m_mutex);  // oldest first
  // Armed while entries wait.
  std::unique_ptr<ZV_OTS_Vesk_Timeout> m_record ZV_GUARDED_BY(m_mutex);
  bool m_closed ZV_GUARDED_BY(m_mutex) = false;
};

#endif
