#include "factory/TransactionFactoryImpl.h"

#include "coordinator/TransactionImpl.h"
#include "factory/TransactionRegistry.h"
#include "interposition/InterposedResourceImpl.h"
#include "platform/orb/ServantHold.h"
#include "platform/ots/OTID.h"
#include "plugin/PerORBState.h"
#include "plugin/Vocabulary.h"

namespace Log = ZV_OTS_Vesk_Logging;

ZV_OTS_Vesk_TransactionFactoryImpl::ZV_OTS_Vesk_TransactionFactoryImpl(
    PortableServer::POA_ptr poa, ZV_OTS_Vesk_PerORBState* per_orb_state,
    ZV_OTS_Vesk_TransactionRegistry* registry)
    : m_poa(PortableServer::POA::_duplicate(poa)),
      m_per_orb_state(per_orb_state),
      m_registry(registry) {
  m_per_orb_state->_add_ref();
  m_registry->add_ref();
}

ZV_OTS_Vesk_TransactionFactoryImpl::~ZV_OTS_Vesk_TransactionFactoryImpl() {
  m_registry->remove_ref();
  m_per_orb_state->_remove_ref();
  CORBA::release(m_poa);
}

PortableServer::POA_ptr ZV_OTS_Vesk_TransactionFactoryImpl::_default_POA() {
  return PortableServer::POA::_duplicate(m_poa);
}

void ZV_OTS_Vesk_TransactionFactoryImpl::close() { m_closed.store(true, std::memory_order_release); }

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::activate(
    ZV_OTS_Vesk_TransactionImpl* tx) {
  const CosTransactions::otid_t& otid = tx->otid();
  // The object id is the tid itself; a view, not a copy.
  PortableServer::ObjectId oid(otid.tid.length(), otid.tid.length(),
                               const_cast<CORBA::Octet*>(otid.tid.get_buffer()), false);
  try {
    m_poa->activate_object_with_id(oid, tx);
  } catch (const PortableServer::POA::ServantAlreadyActive&) {
    throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
  }
  CORBA::Object_var obj = m_poa->id_to_reference(oid);
  tx->set_reference(obj.in());
  CosTransactions::Control_var control = CosTransactions::Control::_duplicate(tx->reference());
  m_registry->add_transaction(otid, control.in());
  // After the registry's lock: a shut-down that closed the factory before
  // taking its snapshot of the registry is seen here.
  if (m_closed.load(std::memory_order_acquire)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  return control._retn();
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::create(CORBA::ULong time_out) {
  ZV_OTS_Vesk_TransactionImpl* tx =
      new ZV_OTS_Vesk_TransactionImpl(time_out, m_poa, m_per_orb_state, m_registry);
  // The caller's own reference while it makes the transaction: a shut-down
  // may discard it meanwhile.
  ZV_CORBA::ServantHold hold(tx);
  try {
    const CosTransactions::otid_t& otid = tx->generate_otid();
    CosTransactions::Control_var control = activate(tx);
    if (m_per_orb_state->log_enabled(Log::INFO)) {
      m_per_orb_state->report_event(Log::CREATED_TRANSACTION, Log::INFO,
                                    Log::make_params({ZV_OTS_OTID::to_string(otid).str()}));
    }
    return control._retn();
  } catch (...) {
    // Never handed out: no participant can know it, so it simply goes.
    tx->discard();
    throw;
  }
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::recreate(
    const CosTransactions::PropagationContext& ctx) {
  if (CORBA::is_nil(ctx.current.coord.in())) {
    throw CORBA::BAD_PARAM(ZV_OTS_Vesk_Minor::PROPAGATION_CONTEXT, CORBA::COMPLETED_NO);
  }
  if (ctx.parents.length() > 0) {
    throw CORBA::NO_IMPLEMENT(ZV_OTS_Vesk_Minor::RECREATE_NESTED, CORBA::COMPLETED_NO);
  }
  const CosTransactions::otid_t& superior_otid = ctx.current.otid;
  CosTransactions::Control_var control;
  {
    // Held from the lookup to the moment the subordinate is registered and
    // known to its resource, so that two imports of one foreign transaction
    // make one subordinate.
    ZV_MutexLock lock(m_mutex);
    CosTransactions::Control_var known = m_registry->find_transaction(superior_otid);
    if (!CORBA::is_nil(known.in())) return known._retn();

    const CORBA::ULong period =
        ctx.timeout != 0 ? ctx.timeout
                         : static_cast<CORBA::ULong>(m_per_orb_state->superior_ping_timeout());
    auto* resource =
        new ZV_OTS_Vesk_InterposedResourceImpl(superior_otid, m_poa, m_per_orb_state, period);
    ZV_CORBA::ServantHold hold_resource(resource);
    ZV_OTS_Vesk_TransactionImpl* tx = nullptr;
    ZV_CORBA::ServantHold hold_transaction;
    try {
      CosTransactions::Resource_var r = resource->activate();
      CosTransactions::RecoveryCoordinator_var rc = ctx.current.coord->register_resource(r.in());
      resource->set_recovery_coordinator(rc.in());

      tx = new ZV_OTS_Vesk_TransactionImpl(0, m_poa, m_per_orb_state, m_registry);
      hold_transaction.hold(tx);
      tx->assign_otid(superior_otid);
      control = activate(tx);
      if (!resource->set_transaction(CosTransactions::Control::_duplicate(control.in()))) {
        // The superior rolled the transaction back (or tried to commit it)
        // before the subordinate existed.
        throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
      }
    } catch (...) {
      // Nothing of the import stays behind: the subordinate was never handed
      // out, and the resource leaves the POA (the superior then finds it
      // gone, which reads as a rollback).
      if (tx) tx->discard();
      resource->discard();
      throw;
    }
    // The resource keeps its creation reference until it deactivates
    // itself; the transaction likewise.
  }
  if (m_per_orb_state->log_enabled(Log::INFO)) {
    const CosTransactions::otid_t& otid = superior_otid;
    m_per_orb_state->report_event(Log::RECREATED_TRANSACTION, Log::INFO,
                                  Log::make_params({ZV_OTS_OTID::to_string(otid).str()}));
  }
  return control._retn();
}
