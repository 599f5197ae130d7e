// ZV_OTS_Vesk_TimeoutManager: one thread per per-ORB state that calls back
// the owners of due time-out records.
//
// The manager reads no clock: time advances by one period (the
// transaction_timeout_period setting) each time the thread's timed wait runs
// out. Records are kept in one list ordered by due time in which each record
// stores only the distance from its predecessor's due time (a delta list),
// so that a pass touches only the head. A record knows its place in the
// list, so cancel does not search. schedule puts a record due after every
// other (the usual case of equal durations) or with the last tick in one
// step, and otherwise searches from both ends at once.
//
// Rules: a duration is rounded up to whole periods and one period is added
// (so a record never fires early); a new record goes before every record due
// at the same tick (records due together fire latest-scheduled first);
// handlers run on the manager's thread without the manager's lock; a period
// of 0 or less switches the manager off (nothing is listed, no thread).
//
// Lifetime: records share the manager (see ZV_OTS_Vesk_Timeout), so the
// last use may go inside a handler, when it deletes its record. While a pass
// runs, the thread holds a use of its manager, so the manager then goes once
// the pass is over, on its own thread, which ends without touching it again.
// A manager that is not owned by a shared_ptr must outlive its thread.
//
// Lock order: the manager's mutex is innermost; owners may hold their own
// lock when they schedule or cancel. m_join_mutex is outer to m_mutex and is
// held only by stop() while it joins. Destroying the manager joins its
// thread: stop it before its last use may go under a lock that a handler
// takes.
#ifndef ZV_TIMEOUT_TIMEOUT_MANAGER_H
#define ZV_TIMEOUT_TIMEOUT_MANAGER_H

#include <omniORB4/CORBA.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "platform/base/ZV_Thread.h"
#include "platform/base/ZV_TimedSemaphore.h"
#include "timeout/Timeout.h"
#include "timeout/TimeoutHandler.h"

class ZV_OTS_Vesk_TimeoutManager
    : public ZV_ThreadBody,
      public std::enable_shared_from_this<ZV_OTS_Vesk_TimeoutManager> {
 public:
  // A manager with a period of `period_ms` milliseconds (0 or less: off).
  // Starts no thread.
  explicit ZV_OTS_Vesk_TimeoutManager(CORBA::Long period_ms);
  // Stops and joins the thread (see stop); on the manager's own thread (the
  // last use went in a pass) it only stops it. Records still listed are
  // neither called back nor deleted.
  ~ZV_OTS_Vesk_TimeoutManager() override;

  // The thread's loop: one pass per period until stopped. Returns null.
  void* run() override;

  // Lists `record` at its due place, starting the thread on first use.
  // Called by the record's constructor. Does nothing when the manager is off
  // or stopped.
  void schedule(ZV_OTS_Vesk_Timeout* record);

  // Takes `record` off the list; ignored when it is not listed (fired
  // already, cancelled, or never listed). Returns false only when a pass
  // has taken the record to call its handler (see ZV_OTS_Vesk_Timeout).
  bool cancel(ZV_OTS_Vesk_Timeout* record);

  // One pass: advances time by one period and calls back every record that
  // is due, head first, each after taking it off the list.
  virtual void expire();

  // Ends the thread: a pass under way finishes first, then the thread ends
  // without another pass. Returns once the thread has ended (at once when it
  // never started), also when another thread is stopping it at the same
  // time. Called by a handler, on the manager's own thread, it returns at
  // once and the thread ends after the pass; a later stop or the destructor
  // joins it. Afterwards schedule lists nothing. Idempotent.
  void stop();

  // The tick length in milliseconds (0: off).
  CORBA::Long period() const { return m_period; }
  // The listed records' distances, head first (for tests and diagnostics).
  std::vector<std::uint64_t> remaining_values();
  // Whether the thread was started.
  bool thread_started();

 private:
  void unlink(ZV_OTS_Vesk_Timeout* record);

  ZV_Mutex m_join_mutex;  // outer to m_mutex; held by stop() across the join
  ZV_Mutex m_mutex;       // innermost; guards the members below but m_period and the semaphore
  ZV_OTS_Vesk_Timeout* m_head = nullptr;
  ZV_OTS_Vesk_Timeout* m_tail = nullptr;
  std::uint64_t m_total = 0;  // the sum of every listed `remaining`: the tail's time to go
  // The first record due at the tail's time (the tail's tick), or null when
  // it must be found again.
  ZV_OTS_Vesk_Timeout* m_group_head = nullptr;
  const CORBA::Long m_period;
  ZV_TimedSemaphore m_stop_semaphore;  // posted once, by the first stop
  ZV_Thread m_thread;                  // empty until the first schedule and after the join
  bool m_thread_started = false;
  bool m_stopped = false;
};

#endif
