// ZV_OTS_Vesk_TimeoutManager: the time-outs of one per-ORB state: one thread
// that decides which records are due, and a small pool of workers that call
// their owners back.
//
// Time: the manager reads the steady clock. Time is cut into ticks of one
// period (the transaction_timeout_period setting), counted from the
// manager's construction; a record falls due at the start of a tick,
// counted from the tick under way when it is scheduled: its duration
// rounded up to whole periods, plus one. So a record never fires early (a 30 s record
// with a 1000 ms period fires 30 to 31 s after it was scheduled), and on an
// idle machine it fires at most one tick after the duration. A pass that
// comes late (a loaded machine) takes every record due by then: time lost
// is made up at once, never carried over to later records.
//
// The thread sleeps until the earliest listed tick falls due (or a record
// due earlier is scheduled, or stop), then makes a pass: it takes every due
// record off the schedule (ZV_OTS_Vesk_TimeoutSchedule), earliest tick
// first and within a tick latest-scheduled first, and queues them in that
// order with the workers (ZV_OTS_Vesk_TimeoutWorkers), which call the
// handlers, several at once. The thread itself never calls a handler: a
// handler that hangs in a remote call (a rollback, a superior ping; each
// call bounded by the call time-out) holds one worker and delays no other
// record. The thread sleeps through the ticks that have no records.
//
// Costs, under the mutex: schedule is O(1) for a record due at the last
// listed tick or later (equal durations, the usual case), O(log ticks
// listed) otherwise; cancel is O(1) and never waits for a callback.
//
// Rules: a record due at the same tick as others is queued before them
// (records due together go to the workers latest-scheduled first); a
// period of 0 or less switches the manager off (nothing is listed, no
// thread).
//
// Lifetime: records share the manager (see ZV_OTS_Vesk_Timeout), so the
// last use may go inside a handler, when it deletes its record. A worker
// holds a use of its manager while it calls a handler, and the thread while
// it makes a pass, so the manager then goes once the handler has returned
// (the pass is over), on that thread, which ends without touching the
// manager again. A manager that is not owned by a shared_ptr must outlive
// its threads.
//
// Lock order: the manager's mutex is innermost; owners may hold their own
// lock when they schedule or cancel. It guards the schedule, the workers'
// queue and bookkeeping, and the records' places. m_join_mutex is outer to
// m_mutex and is held only while the threads are joined (stop, destructor).
// Destroying the manager stops it and waits for its threads: stop it before
// its last use may go under a lock that a handler takes.
#ifndef ZV_TIMEOUT_TIMEOUT_MANAGER_H
#define ZV_TIMEOUT_TIMEOUT_MANAGER_H

#include <omniORB4/CORBA.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "timeout/Timeout.h"
#include "timeout/TimeoutHandler.h"
#include "timeout/TimeoutSchedule.h"
#include "timeout/TimeoutWorkers.h"

class ZV_OTS_Vesk_TimeoutManager
    : public std::enable_shared_from_this<ZV_OTS_Vesk_TimeoutManager> {
 public:
  using Clock = std::chrono::steady_clock;
  using Bounds = ZV_OTS_Vesk_TimeoutWorkers::Bounds;

  // A manager with a period of `period_ms` milliseconds (0 or less: off)
  // and workers within `workers` (by default 4 that stay, up to 16). Starts
  // no thread.
  explicit ZV_OTS_Vesk_TimeoutManager(CORBA::Long period_ms, Bounds workers = Bounds{});
  // Stops the manager and waits for its threads (see stop), except the
  // calling thread when it is one of them (the last use went in a handler
  // or a pass). Records still listed or queued are neither called back nor
  // deleted.
  virtual ~ZV_OTS_Vesk_TimeoutManager();
  ZV_OTS_Vesk_TimeoutManager(const ZV_OTS_Vesk_TimeoutManager&) = delete;
  ZV_OTS_Vesk_TimeoutManager& operator=(const ZV_OTS_Vesk_TimeoutManager&) = delete;

  // Lists `record` at its due tick, starting the thread on first use.
  // Called by the record's constructor. Does nothing when the manager is off
  // or stopped. Throws std::bad_alloc (a new tick's entry) and
  // std::system_error (the thread), listing nothing. Takes the mutex.
  void schedule(ZV_OTS_Vesk_Timeout* record) ZV_EXCLUDES(m_mutex);

  // Takes `record` off the schedule or out of the workers' queue; ignored
  // when it is neither (taken by a worker, cancelled, never listed).
  // Returns false only when a worker has taken the record to call its
  // handler (see ZV_OTS_Vesk_Timeout). Takes the mutex.
  bool cancel(ZV_OTS_Vesk_Timeout* record) ZV_EXCLUDES(m_mutex);

  // Stops the manager: the thread makes no further pass and ends; the
  // records queued that no worker has taken are dropped (they are nowhere:
  // never called back, and their cancel() answers true, like the records
  // still listed; the shut-down has discarded their owners by then); the
  // workers end once their handler under way has returned, a wait bounded
  // by the handler's calls (each bounded by the call time-out, or by the
  // shut-down's deadline). Returns once the thread and every worker have
  // ended (at once when the thread never started), also when another
  // thread is stopping the manager at the same time. Called on one of the
  // manager's own threads (by a handler) it returns at once, and a later
  // stop or the destructor waits for the threads. Afterwards schedule lists
  // nothing. Idempotent.
  void stop() ZV_EXCLUDES(m_mutex, m_join_mutex);

  // The tick length in milliseconds (0: off).
  CORBA::Long period() const { return m_period; }
  // The listed records' distances in milliseconds, in due order: from the
  // due time of the record before, for the first from the tick under way
  // (for tests and diagnostics). Takes the mutex.
  std::vector<std::uint64_t> remaining_values() ZV_EXCLUDES(m_mutex);
  // Whether the thread was started. Takes the mutex.
  bool thread_started() ZV_EXCLUDES(m_mutex);
  // The passes made so far, the workers running, the records queued for
  // them. Take the mutex.
  std::uint64_t passes() ZV_EXCLUDES(m_mutex);
  std::size_t workers() ZV_EXCLUDES(m_mutex);
  std::size_t queued() ZV_EXCLUDES(m_mutex);

 protected:
  // A manager whose time moves only by pass(), for tests: no thread and
  // no workers; every handler runs on the thread of the pass.
  struct Driven {};
  ZV_OTS_Vesk_TimeoutManager(CORBA::Long period_ms, Driven);
  // For a driven manager: the time moves one tick, every record due then
  // is taken as a pass of the thread takes it, and the handlers are called
  // on the calling thread, in that order, before pass returns. Nothing
  // once stopped. Called without the mutex.
  void pass() ZV_EXCLUDES(m_mutex);
  // The same, but the records due are only taken, as workers take them,
  // and their handlers returned for the caller to call later.
  std::vector<ZV_OTS_Vesk_TimeoutHandler*> pass_without_calls() ZV_EXCLUDES(m_mutex);

  // The clock the manager reads: the steady clock. A test's manager may
  // move it forward; it then calls clock_moved() so that the thread reads
  // it again at once. Called under the mutex; must take no lock.
  virtual Clock::time_point now() const { return Clock::now(); }
  void clock_moved() ZV_EXCLUDES(m_mutex);

 private:
  // The thread: sleeps, makes the passes. `owner` is this manager's weak
  // use; `shared` whether there was one when the thread started.
  void run(std::weak_ptr<ZV_OTS_Vesk_TimeoutManager> owner, bool shared) ZV_EXCLUDES(m_mutex);
  // The tick under way. Needs the mutex.
  std::uint64_t current_tick() const ZV_REQUIRES(m_mutex);
  // How long until `tick` begins (0 or less: it has), at most an hour.
  // Needs the mutex.
  Clock::duration until(std::uint64_t tick) const ZV_REQUIRES(m_mutex);
  // Queues every record due at `tick` or earlier with the workers. Needs
  // the mutex.
  void hand_due(std::uint64_t tick) ZV_REQUIRES(m_mutex);
  // Waits for the thread and the workers (see stop); holds m_join_mutex.
  // Called without m_mutex.
  void join_threads() ZV_EXCLUDES(m_mutex, m_join_mutex);

  const CORBA::Long m_period;
  const bool m_driven;
  const Clock::time_point m_epoch;  // the start of tick 0
  // Outer to m_mutex; held while the threads are joined.
  ZV_Mutex m_join_mutex ZV_ACQUIRED_BEFORE(m_mutex);
  ZV_Mutex m_mutex;  // innermost; guards the members below but the constants
  ZV_OTS_Vesk_TimeoutSchedule m_schedule ZV_GUARDED_BY(m_mutex);
  ZV_OTS_Vesk_TimeoutWorkers m_workers;
  std::condition_variable_any m_decide;  // the thread sleeps here
  std::thread m_thread;                  // empty until the first schedule and after the join
  // The tick the thread sleeps for (none: the largest value): a record due
  // earlier wakes it.
  std::uint64_t m_planned ZV_GUARDED_BY(m_mutex) = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t m_driven_tick ZV_GUARDED_BY(m_mutex) = 0;  // a driven manager's time
  std::uint64_t m_passes ZV_GUARDED_BY(m_mutex) = 0;
  bool m_thread_started ZV_GUARDED_BY(m_mutex) = false;
  bool m_stopped ZV_GUARDED_BY(m_mutex) = false;
};

#endif
