// ZV_OTS_Vesk_TimeoutHandler: what the time-out manager calls back when a
// record falls due.
#ifndef ZV_TIMEOUT_TIMEOUT_HANDLER_H
#define ZV_TIMEOUT_TIMEOUT_HANDLER_H

class ZV_OTS_Vesk_TimeoutHandler {
 public:
  // Called on one of the time-out manager's workers (for a manager driven
  // by its caller: on the thread of the pass), with none of the manager's
  // locks held, once the owner's record is due. The record is off the
  // manager's schedule and queue by then: the owner deletes it rather than
  // cancelling it. Handlers of records due together may run at the same
  // time on different workers. Exceptions are dropped by the manager.
  virtual void handle_timeout() = 0;

 protected:
  ~ZV_OTS_Vesk_TimeoutHandler() = default;
};

#endif
