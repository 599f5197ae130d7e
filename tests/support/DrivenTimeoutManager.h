// ZV_Test::DrivenTimeoutManager: a time-out manager whose own thread does
// nothing, so that the test runs every pass itself (pass()) and time moves
// only when the test says.
#ifndef ZV_TESTS_SUPPORT_DRIVEN_TIMEOUT_MANAGER_H
#define ZV_TESTS_SUPPORT_DRIVEN_TIMEOUT_MANAGER_H

#include "timeout/TimeoutManager.h"

namespace ZV_Test {

class DrivenTimeoutManager : public ZV_OTS_Vesk_TimeoutManager {
 public:
  using ZV_OTS_Vesk_TimeoutManager::ZV_OTS_Vesk_TimeoutManager;
  ~DrivenTimeoutManager() override { stop(); }
  // The thread's passes: nothing.
  void expire() override {}
  // One pass, on the calling thread.
  void pass() { ZV_OTS_Vesk_TimeoutManager::expire(); }
};

}  // namespace ZV_Test

#endif
