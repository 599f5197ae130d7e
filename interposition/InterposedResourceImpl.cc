#include "interposition/InterposedResourceImpl.h"

#include <algorithm>
#include <cstring>

#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ServantHold.h"
#include "platform/ots/OTID.h"
#include "plugin/PerORBState.h"
#include "plugin/Vocabulary.h"
#include "timeout/Timeout.h"

namespace Log = ZV_OTS_Vesk_Logging;

namespace {

// A ping waits at most this long for the superior's answer, so that a
// superior that hangs cannot stop every time-out of the ORB.
constexpr CORBA::ULong kMaxPingWaitMs = 30000;

// Requests that omniORB still dispatches while a deactivation is pending get
// what the POA answers once the object is gone.
void refuse_if(bool gone) {
  if (gone) throw CORBA::OBJECT_NOT_EXIST(omni::OBJECT_NOT_EXIST_NoMatch, CORBA::COMPLETED_NO);
}

}  // namespace

ZV_OTS_Vesk_InterposedResourceImpl::ZV_OTS_Vesk_InterposedResourceImpl(
    const CosTransactions::otid_t& superior_otid, PortableServer::POA_ptr poa,
    ZV_OTS_Vesk_PerORBState* per_orb_state, CORBA::ULong ping_period)
    : m_ping_period(ping_period),
      m_poa(PortableServer::POA::_duplicate(poa)),
      m_per_orb_state(per_orb_state) {
  m_per_orb_state->_add_ref();
  const CORBA::ULong n = superior_otid.tid.length();
  m_object_id.length(3 + n);
  m_object_id[0] = 'I';
  m_object_id[1] = 'R';
  m_object_id[2] = '.';
  if (n) std::memcpy(m_object_id.get_buffer() + 3, superior_otid.tid.get_buffer(), n);
}

ZV_OTS_Vesk_InterposedResourceImpl::~ZV_OTS_Vesk_InterposedResourceImpl() {
  if (m_ping) {  // only when a ping could not be taken away (never normally)
    m_ping->cancel();
    delete m_ping;
  }
  m_per_orb_state->_remove_ref();
  CORBA::release(m_poa);
}

PortableServer::POA_ptr ZV_OTS_Vesk_InterposedResourceImpl::_default_POA() {
  return PortableServer::POA::_duplicate(m_poa);
}

CosTransactions::Resource_ptr ZV_OTS_Vesk_InterposedResourceImpl::activate() {
  m_poa->activate_object_with_id(m_object_id, this);
  m_per_orb_state->interposed_resource_activated(this);
  CORBA::Object_var obj = m_poa->servant_to_reference(this);
  m_self = CosTransactions::Resource::_narrow(obj.in());
  return CosTransactions::Resource::_duplicate(m_self.in());
}

void ZV_OTS_Vesk_InterposedResourceImpl::set_recovery_coordinator(
    CosTransactions::RecoveryCoordinator_ptr rc) {
  ZV_CORBA::ServantHold hold(this);
  ZV_MutexLock lock(m_mutex);
  m_recovery_coordinator = CosTransactions::RecoveryCoordinator::_duplicate(rc);
  if (!CORBA::is_nil(m_recovery_coordinator.in())) {
    const std::uint64_t wait = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(m_ping_period) * 1000u, kMaxPingWaitMs);
    omniORB::setClientCallTimeout(m_recovery_coordinator.in(),
                                  static_cast<CORBA::ULong>(std::max<std::uint64_t>(wait, 1000)));
  }
  schedule_ping();
}

bool ZV_OTS_Vesk_InterposedResourceImpl::set_transaction(CosTransactions::Control_ptr control) {
  ZV_CORBA::ServantHold hold(this);
  ZV_MutexLock lock(m_mutex);
  m_transaction = control;
  return !m_deactivated;
}

void ZV_OTS_Vesk_InterposedResourceImpl::schedule_ping() {
  // The record's own servant reference: see the class comment.
  _add_ref();
  try {
    m_ping = new ZV_OTS_Vesk_Timeout(
        m_per_orb_state, static_cast<std::uint64_t>(m_ping_period) * 1000u, this);
  } catch (...) {
    // No ping then; the caller holds a reference, so this one can go now.
    m_ping = nullptr;
    _remove_ref();
  }
}

void ZV_OTS_Vesk_InterposedResourceImpl::cancel_ping() {
  if (!m_ping) return;
  const bool never_fires = m_ping->cancel();
  delete m_ping;
  m_ping = nullptr;
  // A ping already taken by the manager drops its reference at the end of
  // its own callback. Callers hold a reference of their own meanwhile.
  if (never_fires) _remove_ref();
}

void ZV_OTS_Vesk_InterposedResourceImpl::deactivate() {
  if (m_deactivated) return;
  m_deactivated = true;
  cancel_ping();
  m_self = CosTransactions::Resource::_nil();
  try {
    m_poa->deactivate_object(m_object_id);
  } catch (const PortableServer::POA::ObjectNotActive&) {
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    // The POA is gone with its ORB.
  }
  m_per_orb_state->interposed_resource_deactivated(this);
  _remove_ref();  // the creation reference
}

void ZV_OTS_Vesk_InterposedResourceImpl::discard() {
  ZV_CORBA::ServantHold hold(this);
  ZV_MutexLock lock(m_mutex);
  deactivate();
}

CosTransactions::Vote ZV_OTS_Vesk_InterposedResourceImpl::prepare() {
  ZV_MutexLock lock(m_mutex);
  refuse_if(m_deactivated);
  if (m_completed) return CosTransactions::VoteRollback;
  // From now on the superior decides: no more pings.
  m_completed = true;
  return CosTransactions::VoteCommit;
}

void ZV_OTS_Vesk_InterposedResourceImpl::rollback() {
  ZV_CORBA::ServantHold hold(this);
  ZV_MutexLock lock(m_mutex);
  if (m_rolled_back) return;
  refuse_if(m_deactivated);
  // Also after prepare voted to commit: a prepared resource still takes the
  // superior's rollback.
  m_completed = true;
  m_rolled_back = true;
  if (CORBA::is_nil(m_transaction.in())) {
    // The import has not handed over its subordinate yet; it disposes of it
    // when it finds this resource ended.
    deactivate();
    return;
  }
  try {
    CosTransactions::Terminator_var term = m_transaction->get_terminator();
    term->rollback();
  } catch (const CORBA::SystemException&) {
    deactivate();
    throw;
  }
  deactivate();
}

void ZV_OTS_Vesk_InterposedResourceImpl::commit() { commit_one_phase(); }

void ZV_OTS_Vesk_InterposedResourceImpl::commit_one_phase() {
  ZV_CORBA::ServantHold hold(this);
  ZV_MutexLock lock(m_mutex);
  refuse_if(m_deactivated);
  if (m_heuristic_hazard) throw CosTransactions::HeuristicHazard();
  if (CORBA::is_nil(m_transaction.in())) {
    // Nothing to commit yet: the import disposes of its subordinate.
    m_completed = true;
    m_rolled_back = true;
    deactivate();
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  }
  m_completed = true;
  try {
    CosTransactions::Terminator_var term = m_transaction->get_terminator();
    term->commit(true);
  } catch (const CosTransactions::HeuristicHazard&) {
    // Stays active until the superior forgets it.
    m_heuristic_hazard = true;
    throw;
  } catch (const CORBA::SystemException&) {
    deactivate();
    throw;
  }
  deactivate();
}

void ZV_OTS_Vesk_InterposedResourceImpl::forget() {
  ZV_CORBA::ServantHold hold(this);
  ZV_MutexLock lock(m_mutex);
  refuse_if(m_deactivated);
  deactivate();
}

void ZV_OTS_Vesk_InterposedResourceImpl::handle_timeout() {
  // The ping record's reference goes at the very end: this callback is the
  // last use it guaranteed.
  struct RecordReference {
    ZV_OTS_Vesk_InterposedResourceImpl* self;
    ~RecordReference() { self->_remove_ref(); }
  } record_reference{this};

  ZV_MutexLock lock(m_mutex);
  if (!m_ping) return;  // taken away by a completion meanwhile
  delete m_ping;        // off the manager's list already
  m_ping = nullptr;
  if (m_completed || m_deactivated) return;
  if (CORBA::is_nil(m_transaction.in())) {
    // The import is still handing the subordinate over; ask again later.
    schedule_ping();
    return;
  }

  bool superior_there;
  try {
    const CosTransactions::Status status = m_recovery_coordinator->replay_completion(m_self.in());
    superior_there = status != CosTransactions::StatusNoTransaction &&
                     status >= CosTransactions::StatusActive &&
                     status <= CosTransactions::StatusRollingBack;
  } catch (const CosTransactions::NotPrepared&) {
    superior_there = true;
  } catch (const CORBA::SystemException&) {
    superior_there = false;
  }
  if (superior_there) {
    schedule_ping();
    return;
  }
  roll_back_alone();
}

void ZV_OTS_Vesk_InterposedResourceImpl::roll_back_alone() {
  if (m_per_orb_state->log_enabled(Log::ERROR)) {
    std::string id;
    try {
      CosTransactions::Coordinator_var coord = m_transaction->get_coordinator();
      CosTransactions::PropagationContext_var ctx = coord->get_txcontext();
      id = ZV_OTS_OTID::to_string(ctx->current.otid).str();
    } catch (...) {
    }
    m_per_orb_state->report_event(Log::SUPERIOR_GONE, Log::ERROR, Log::make_params({id}));
  }
  m_completed = true;
  m_rolled_back = true;
  try {
    CosTransactions::Terminator_var term = m_transaction->get_terminator();
    term->rollback();
  } catch (const CORBA::SystemException& e) {
    if (m_per_orb_state->log_enabled(Log::ERROR)) {
      m_per_orb_state->report_event(Log::ROLLBACK_REQUEST_EXCEPTION, Log::ERROR,
                                    Log::make_params({ZV_CORBA::describe_exception(e)}));
    }
  } catch (...) {
  }
  deactivate();
}
