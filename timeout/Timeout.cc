/*
 * Forwards arming and cancelling to the shared manager, which takes the lock and tracks the
 * record's place.
 */
#include "timeout/Timeout.h"

#include "timeout/TimeoutManager.h"

ZV_OTS_Vesk_Timeout::ZV_OTS_Vesk_Timeout(std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager,
                                         std::uint64_t duration, ZV_OTS_Vesk_TimeoutHandler* h)
    : duration_ms(duration), handler(h), m_manager(std::move(manager)) {
  // Called from the body because schedule reads m_place, which is initialised after m_manager.
  if (m_manager) m_manager->schedule(this);
}

ZV_OTS_Vesk_Timeout::~ZV_OTS_Vesk_Timeout() = default;

bool ZV_OTS_Vesk_Timeout::cancel() {
  return m_manager ? m_manager->cancel(this) : true;
}
