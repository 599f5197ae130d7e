// ZV_Test::DrivenTimeoutManager: a time-out manager without a thread or
// workers, so that the test runs every pass itself (pass()) and time moves
// only when the test says. The handlers due in a pass run on the test's
// thread before pass() returns.
#ifndef ZV_TESTS_SUPPORT_DRIVEN_TIMEOUT_MANAGER_H
#define ZV_TESTS_SUPPORT_DRIVEN_TIMEOUT_MANAGER_H

#include "timeout/TimeoutManager.h"

namespace ZV_Test {

class DrivenTimeoutManager : public ZV_OTS_Vesk_TimeoutManager {
 public:
  explicit DrivenTimeoutManager(CORBA::Long period_ms)
      : ZV_OTS_Vesk_TimeoutManager(period_ms, Driven{}) {}
  ~DrivenTimeoutManager() override { stop(); }
  // One pass, on the calling thread: time moves one tick, and every record
  // due then is called back, in due order, before it returns.
  using ZV_OTS_Vesk_TimeoutManager::pass;
  // One pass whose due records are taken but not called back: the test
  // calls the handlers returned when it likes, as a worker that was slow
  // to start would.
  using ZV_OTS_Vesk_TimeoutManager::pass_without_calls;
};

}  // namespace ZV_Test

#endif
