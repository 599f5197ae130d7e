// ZV_OTS_Vesk_Timeout: one armed time-out.
//
// Constructing a record schedules it with the time-out manager it is given;
// the owner keeps the pointer and deletes the record either in its
// handle_timeout (the record has fired) or after cancel(). The manager
// never deletes a record. Owners serialise construction, cancel and
// deletion of their record under their own lock.
#ifndef ZV_TIMEOUT_TIMEOUT_H
#define ZV_TIMEOUT_TIMEOUT_H

#include <cstdint>
#include <memory>

class ZV_OTS_Vesk_TimeoutHandler;
class ZV_OTS_Vesk_TimeoutManager;

class ZV_OTS_Vesk_Timeout {
 public:
  // Arms a record that calls `handler` (not owned) after `duration_ms`
  // milliseconds, rounded up by `manager` to whole ticks plus one; the
  // record shares the manager. With a null manager (an ORB before start-up
  // or after shut-down) the record is never listed and never fires. Takes
  // the manager's lock.
  ZV_OTS_Vesk_Timeout(std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager,
                      std::uint64_t duration_ms, ZV_OTS_Vesk_TimeoutHandler* handler);
  // Does not cancel.
  virtual ~ZV_OTS_Vesk_Timeout();
  ZV_OTS_Vesk_Timeout(const ZV_OTS_Vesk_Timeout&) = delete;
  ZV_OTS_Vesk_Timeout& operator=(const ZV_OTS_Vesk_Timeout&) = delete;

  // Takes the record off its manager's list if it is still there. Returns
  // true when the record will never be called back (it was listed, or was
  // never listed), false when a pass has already taken it to call its
  // handler (the call may be under way or over). Owners that keep their
  // handler alive for a pending callback use the answer to know whether one
  // is coming. Takes the manager's lock; never waits for a callback.
  bool cancel();

  // The duration at construction; while listed, the distance from the due
  // time of the record before it (for the head: from now). Guarded by the
  // manager's lock.
  std::uint64_t remaining;
  ZV_OTS_Vesk_TimeoutHandler* const handler;

 private:
  friend class ZV_OTS_Vesk_TimeoutManager;
  // The manager the record was scheduled with; shared so that cancel always
  // reaches the list the record is on, even after whoever made the manager
  // has let go of it.
  std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> m_manager;
  // The manager's list links; guarded by the manager's lock.
  ZV_OTS_Vesk_Timeout* m_prev = nullptr;
  ZV_OTS_Vesk_Timeout* m_next = nullptr;
  bool m_listed = false;
  bool m_fired = false;  // taken off the list by a pass
};

#endif
