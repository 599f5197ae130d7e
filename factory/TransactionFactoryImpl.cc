#include "factory/TransactionFactoryImpl.h"

#include "coordinator/TransactionImpl.h"
#include "factory/TransactionRegistry.h"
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

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::create(CORBA::ULong time_out) {
  ZV_OTS_Vesk_TransactionImpl* tx =
      new ZV_OTS_Vesk_TransactionImpl(time_out, m_poa, m_per_orb_state, m_registry);
  try {
    const CosTransactions::otid_t& otid = tx->generate_otid();
    // The object id is the tid itself; a view, not a copy.
    PortableServer::ObjectId oid(otid.tid.length(), otid.tid.length(),
                                 const_cast<CORBA::Octet*>(otid.tid.get_buffer()), false);
    try {
      m_poa->activate_object_with_id(oid, tx);
    } catch (const PortableServer::POA::ServantAlreadyActive&) {
      throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
    }
    CORBA::Object_var obj = m_poa->id_to_reference(oid);
    CosTransactions::Control_var control = CosTransactions::Control::_narrow(obj.in());
    m_registry->add_transaction(otid, control.in());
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
    const CosTransactions::PropagationContext&) {
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}
