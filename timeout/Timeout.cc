#include "timeout/Timeout.h"

#include "plugin/PerORBState.h"
#include "timeout/TimeoutManager.h"

ZV_OTS_Vesk_Timeout::ZV_OTS_Vesk_Timeout(ZV_OTS_Vesk_PerORBState* state,
                                         std::uint64_t duration_ms,
                                         ZV_OTS_Vesk_TimeoutHandler* h)
    : orb_state(state), remaining(duration_ms), handler(h) {
  orb_state->_add_ref();
  m_manager = orb_state->timeout_manager();
  if (m_manager) {
    try {
      m_manager->schedule(this);
    } catch (...) {
      orb_state->_remove_ref();
      throw;
    }
  }
}

ZV_OTS_Vesk_Timeout::ZV_OTS_Vesk_Timeout(std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager,
                                         std::uint64_t duration_ms,
                                         ZV_OTS_Vesk_TimeoutHandler* h)
    : orb_state(nullptr), remaining(duration_ms), handler(h), m_manager(std::move(manager)) {
  if (m_manager) m_manager->schedule(this);
}

ZV_OTS_Vesk_Timeout::~ZV_OTS_Vesk_Timeout() {
  if (orb_state) orb_state->_remove_ref();
}

bool ZV_OTS_Vesk_Timeout::cancel() {
  return m_manager ? m_manager->cancel(this) : true;
}
