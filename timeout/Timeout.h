// ZV_OTS_Vesk_Timeout: one armed time-out.
//
// Constructing a record schedules it with the time-out manager it is given;
// the owner keeps the pointer and deletes the record either in its
// handle_timeout (the record has fired) or after cancel(). The manager
// never deletes a record. Owners serialise construction, cancel and
// deletion of their record under their own lock.
//
// A record is in one of four places, all guarded by the manager's lock: on
// the manager's schedule (waiting for its tick), in the queue of due
// records (waiting for a worker), taken by a worker (its handler is being
// called, or has been), or nowhere (never listed, cancelled, or dropped by
// the manager's stop). Only a taken record is ever called back.
#ifndef ZV_TIMEOUT_TIMEOUT_H
#define ZV_TIMEOUT_TIMEOUT_H

#include <cstdint>
#include <memory>

#include "timeout/TimeoutSchedule.h"

class ZV_OTS_Vesk_TimeoutHandler;
class ZV_OTS_Vesk_TimeoutManager;
class ZV_OTS_Vesk_TimeoutWorkers;

class ZV_OTS_Vesk_Timeout {
 public:
  // Arms a record that calls `handler` (not owned) after `duration_ms`
  // milliseconds, rounded up by `manager` to whole ticks plus one; the
  // record shares the manager. With a null manager (an ORB before start-up
  // or after shut-down) the record is never listed and never fires. Takes
  // the manager's lock. Throws what the manager's schedule throws (see
  // ZV_OTS_Vesk_TimeoutManager::schedule).
  ZV_OTS_Vesk_Timeout(std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager,
                      std::uint64_t duration_ms, ZV_OTS_Vesk_TimeoutHandler* handler);
  // Does not cancel.
  virtual ~ZV_OTS_Vesk_Timeout();
  ZV_OTS_Vesk_Timeout(const ZV_OTS_Vesk_Timeout&) = delete;
  ZV_OTS_Vesk_Timeout& operator=(const ZV_OTS_Vesk_Timeout&) = delete;

  // Takes the record off its manager's schedule, or out of the queue of
  // due records when no worker has taken it yet. Returns true when the
  // record will never be called back (it was listed or queued, or it is
  // nowhere), false when a worker has taken it to call its handler (the
  // call may be under way or over). Owners that keep their handler alive
  // for a pending callback use the answer to know whether one is coming.
  // Takes the manager's lock; never waits for a callback.
  bool cancel();

  // The duration asked for, in milliseconds.
  const std::uint64_t duration_ms;
  ZV_OTS_Vesk_TimeoutHandler* const handler;

 private:
  friend class ZV_OTS_Vesk_TimeoutManager;
  friend class ZV_OTS_Vesk_TimeoutSchedule;
  friend class ZV_OTS_Vesk_TimeoutWorkers;

  // Where the record is (see above). Guarded by the manager's lock.
  enum class Place : unsigned char { kNowhere, kListed, kQueued, kTaken };

  // The manager the record was scheduled with; shared so that cancel always
  // reaches the manager the record is with, even after whoever made the
  // manager has let go of it.
  std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> m_manager;
  // The rest is guarded by the manager's lock.
  Place m_place = Place::kNowhere;
  // While listed: the schedule's entry of the tick the record is due at.
  ZV_OTS_Vesk_TimeoutSchedule::Ticks::iterator m_tick{};
  // The links of the tick's list while listed, of the queue while queued.
  ZV_OTS_Vesk_Timeout* m_prev = nullptr;
  ZV_OTS_Vesk_Timeout* m_next = nullptr;
};

#endif
