#include "factory/TransactionFactoryImpl.h"

#include <cstring>

#include "coordinator/TransactionImpl.h"
#include "service/Vocabulary.h"
#include "factory/RecreateCall.h"
#include "factory/TransactionRegistry.h"
#include "factory/UUID_Factory.h"
#include "interposition/InterposedResourceImpl.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/base/CountedPtr.h"
#include "platform/ots/OTID.h"

#include <omniORB4/callHandle.h>
#include <omniORB4/omniORB.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace Log = ZV_OTS_Vesk_Logging;

ZV_OTS_Vesk_TransactionFactoryImpl::ZV_OTS_Vesk_TransactionFactoryImpl(
    PortableServer::POA_ptr poa, ZV_OTS_Vesk_ORBServices* per_orb_state,
    ZV_OTS_Vesk_TransactionRegistry* registry)
    : m_poa(PortableServer::POA::_duplicate(poa)),
      m_per_orb_state(ZV_OTS_Vesk_ORBServicesRef::share(per_orb_state)),
      m_registry(ZV_CORBA::share(registry)) {}

ZV_OTS_Vesk_TransactionFactoryImpl::~ZV_OTS_Vesk_TransactionFactoryImpl() = default;

PortableServer::POA_ptr ZV_OTS_Vesk_TransactionFactoryImpl::_default_POA() {
  return PortableServer::POA::_duplicate(m_poa.in());
}

CORBA::Boolean ZV_OTS_Vesk_TransactionFactoryImpl::_dispatch(omniCallHandle& handle) {
  if (std::strcmp(handle.operation_name(), "recreate") == 0) {
    ZV_OTS_Vesk_RecreateCall call;
    handle.upcall(this, call);
    return 1;
  }
  return POA_CosTransactions::TransactionFactory::_dispatch(handle);
}

void ZV_OTS_Vesk_TransactionFactoryImpl::close() { m_closed.store(true, std::memory_order_release); }

void ZV_OTS_Vesk_TransactionFactoryImpl::refuse_when_full() {
  const CORBA::ULong most = m_per_orb_state->max_transactions();
  if (most != 0 && m_registry->size() >= most) {
    m_per_orb_state->limit_reached(ZV_OTS_Vesk_Watch::Limit::transactions);
    throw CORBA::NO_RESOURCES(ZV_OTS_Vesk_Minor::TOO_MANY_TRANSACTIONS, CORBA::COMPLETED_NO);
  }
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::activate(
    ZV_OTS_Vesk_TransactionImpl* tx, bool limited) {
  bool opened;
  try {
    opened = tx->open(limited ? m_per_orb_state->max_transactions() : 0);
  } catch (const PortableServer::POA::ServantAlreadyActive&) {
    throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
  } catch (const PortableServer::POA::ObjectAlreadyActive&) {
    // An import whose earlier subordinate of the same otid is still
    // leaving the POA.
    throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
  }
  if (!opened) {
    m_per_orb_state->limit_reached(ZV_OTS_Vesk_Watch::Limit::transactions);
    throw CORBA::NO_RESOURCES(ZV_OTS_Vesk_Minor::TOO_MANY_TRANSACTIONS, CORBA::COMPLETED_NO);
  }
  // The one reference made now goes to the caller; the transaction keeps
  // none (a remote caller's copy goes once the reply is sent).
  CosTransactions::Control_var control = tx->control();
  // After the registry's lock: a shut-down that closed the factory before
  // taking its snapshot of the registry is seen here.
  if (m_closed.load(std::memory_order_acquire)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  return control._retn();
}

CosTransactions::otid_t ZV_OTS_Vesk_TransactionFactoryImpl::new_otid() {
  CORBA::OctetSeq tid(72);
  ZV_OTS_Vesk_UUID_Factory::create_uuid(tid);
  const CORBA::ULong n = tid.length();
  const CORBA::OctetSeq& q = m_per_orb_state->branch_qualifier();
  tid.length(n + q.length());
  if (q.length()) std::memcpy(tid.get_buffer() + n, q.get_buffer(), q.length());
  CosTransactions::otid_t otid;
  otid.formatID = m_per_orb_state->otid_format_id();
  otid.bqual_length = static_cast<CORBA::Long>(q.length());
  // The buffer changes hands instead of being copied.
  const CORBA::ULong length = tid.length();
  const CORBA::ULong max = tid.maximum();
  otid.tid.replace(max, length, tid.get_buffer(true), true);
  return otid;
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::create(CORBA::ULong time_out) {
  if (m_closed.load(std::memory_order_acquire)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  if (const CORBA::ULong longest = m_per_orb_state->max_transaction_timeout(); longest != 0) {
    if (time_out > longest) {
      m_per_orb_state->limit_reached(ZV_OTS_Vesk_Watch::Limit::timeout);
      throw CORBA::IMP_LIMIT(ZV_OTS_Vesk_Minor::TIMEOUT_TOO_LONG, CORBA::COMPLETED_NO);
    }
    // "No time-out" is the longest one allowed.
    if (time_out == 0) time_out = longest;
  }
  refuse_when_full();
  CosTransactions::otid_t otid = new_otid();
  // The creation reference, which the transaction keeps as its own until
  // it ends, and the factory's while it makes it: a shut-down may discard
  // it meanwhile.
  ZV_OTS_Vesk_TransactionImpl* tx = new ZV_OTS_Vesk_TransactionImpl(
      otid, nullptr, time_out, m_poa.in(), m_per_orb_state.get(), m_registry.get());
  const auto hold = ZV_CORBA::share(tx);
  try {
    CosTransactions::Control_var control = activate(tx, true);
    if (m_per_orb_state->log_enabled(Log::INFO)) {
      m_per_orb_state->report_event(Log::CREATED_TRANSACTION, Log::INFO,
                                    Log::make_params({ZV_OTS_OTID::to_string(tx->otid())}));
    }
    return control._retn();
  } catch (...) {
    // Never handed out: no participant can know it, so it simply goes.
    tx->discard();
    throw;
  }
}

namespace {

// Registers `r` with `superior`, saying what a failure means for the
// transaction (see recreate in the header).
CosTransactions::RecoveryCoordinator_ptr register_with_superior(
    CosTransactions::Coordinator_ptr superior, CosTransactions::Resource_ptr r,
    CORBA::Long call_timeout) {
  if (call_timeout > 0) omniORB::setClientCallTimeout(superior, static_cast<CORBA::ULong>(call_timeout));
  try {
    return superior->register_resource(r);
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  } catch (const CosTransactions::Inactive&) {
    throw CORBA::INVALID_TRANSACTION(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::TRANSIENT&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::COMM_FAILURE&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::TIMEOUT&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::NO_RESPONSE&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::IMP_LIMIT&) {
    throw;
  } catch (const CORBA::SystemException&) {
    throw CORBA::INVALID_TRANSACTION(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::UserException&) {
    throw CORBA::INVALID_TRANSACTION(0, CORBA::COMPLETED_NO);
  }
}

}  // namespace

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::recreate(
    const CosTransactions::PropagationContext& ctx) {
  CosTransactions::Coordinator_ptr coordinator = ctx.current.coord.in();
  if (CORBA::is_nil(coordinator)) {
    throw CORBA::BAD_PARAM(ZV_OTS_Vesk_Minor::PROPAGATION_CONTEXT, CORBA::COMPLETED_NO);
  }
  if (ctx.parents.length() > 0) {
    throw CORBA::NO_IMPLEMENT(ZV_OTS_Vesk_Minor::RECREATE_NESTED, CORBA::COMPLETED_NO);
  }
  const CosTransactions::otid_t& otid = ctx.current.otid;
  std::shared_ptr<Import> mine;
  {
    ZV_MutexUniqueLock lock(m_mutex);
    const std::vector<ZV_OTS_Vesk_ListedTransactionPtr> known = m_registry->find_transactions(otid);
    for (const ZV_OTS_Vesk_ListedTransactionPtr& tx : known) {
      if (tx->named_by(coordinator)) {
        // Its reference is made without the factory's lock.
        lock.unlock();
        return tx->control();
      }
    }
    // A transaction made here is named by its own coordinator only.
    for (const ZV_OTS_Vesk_ListedTransactionPtr& tx : known) {
      if (!tx->imported()) {
        lock.unlock();
        m_per_orb_state->import_refused(otid);
        throw CORBA::INVALID_TRANSACTION(ZV_OTS_Vesk_Minor::FOREIGN_COORDINATOR,
                                         CORBA::COMPLETED_NO);
      }
    }
    if (m_closed.load(std::memory_order_acquire)) {
      throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    }
    // An import of this otid from this superior under way: its outcome is
    // this one's too. It ends within one call time-out.
    bool otid_busy = false;
    for (const std::shared_ptr<Import>& other : m_importing) {
      if (!ZV_OTS_OTID::equals(other->otid, otid)) continue;
      otid_busy = true;
      if (!coordinator->_is_equivalent(other->superior.in())) continue;
      const std::shared_ptr<Import> first = other;
      m_imported.wait(lock, [&] { return first->done; });
      if (first->failure) first->failure->_raise();
      CosTransactions::Control_var control =
          CosTransactions::Control::_duplicate(first->control.in());
      return control._retn();
    }
    refuse_when_full();
    mine = std::make_shared<Import>();
    mine->otid = otid;
    mine->superior = CosTransactions::Coordinator::_duplicate(coordinator);
    mine->serial = known.empty() && !otid_busy ? 0 : m_next_serial.fetch_add(1);
    m_importing.push_back(mine);
  }
  // Ends the import for those who wait for it, on every way out.
  auto end_import = [&](CosTransactions::Control_ptr control, const CORBA::Exception* failure) {
    {
      ZV_MutexLock lock(m_mutex);
      mine->done = true;
      mine->control = CosTransactions::Control::_duplicate(control);
      if (failure) mine->failure.reset(CORBA::Exception::_duplicate(failure));
      m_importing.erase(std::find(m_importing.begin(), m_importing.end(), mine));
    }
    m_imported.notify_all();
  };
  CosTransactions::Control_var control;
  try {
    control = run_import(ctx, *mine);
  } catch (const CORBA::Exception& e) {
    end_import(CosTransactions::Control::_nil(), &e);
    throw;
  } catch (...) {
    const CORBA::INTERNAL internal(0, CORBA::COMPLETED_NO);
    end_import(CosTransactions::Control::_nil(), &internal);
    throw;
  }
  end_import(control.in(), nullptr);
  if (m_per_orb_state->log_enabled(Log::INFO)) {
    m_per_orb_state->report_event(Log::RECREATED_TRANSACTION, Log::INFO,
                                  Log::make_params({ZV_OTS_OTID::to_string(otid)}));
  }
  return control._retn();
}

CORBA::ULong ZV_OTS_Vesk_TransactionFactoryImpl::ping_period(CORBA::ULong context_timeout) const {
  if (const CORBA::Long set = m_per_orb_state->superior_ping_period(); set > 0) {
    return static_cast<CORBA::ULong>(set);
  }
  if (context_timeout != 0) return context_timeout;
  return static_cast<CORBA::ULong>(std::max<CORBA::Long>(m_per_orb_state->superior_ping_timeout(), 1));
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionFactoryImpl::run_import(
    const CosTransactions::PropagationContext& ctx, const Import& import) {
  const CORBA::ULong period = ping_period(ctx.timeout);
  CORBA::ULongLong serial = import.serial;
  // The subordinate first (neither listed nor active), then its resource,
  // which the superior must know before anyone can use the subordinate.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> tx;
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_InterposedResourceImpl> resource;
  CosTransactions::Resource_var r;
  for (;;) {
    CosTransactions::otid_t otid = ctx.current.otid;
    auto origin = std::make_unique<ZV_OTS_Vesk_TransactionImpl::ImportOrigin>();
    origin->superior = CosTransactions::Coordinator::_duplicate(import.superior.in());
    origin->serial = serial;
    // Each adopts its creation reference; each keeps one of its own too,
    // until it ends (discard).
    tx = ZV_CORBA::share(new ZV_OTS_Vesk_TransactionImpl(
        otid, std::move(origin), 0, m_poa.in(), m_per_orb_state.get(), m_registry.get()));
    resource = ZV_CORBA::share(new ZV_OTS_Vesk_InterposedResourceImpl(
        tx.get(), period, m_poa.in(), m_per_orb_state.get(), m_registry.get()));
    try {
      r = resource->activate();
      break;
    } catch (const PortableServer::POA::ObjectAlreadyActive&) {
      // The objects of an earlier import of this otid are still leaving
      // the POA: this import takes ids of its own instead.
      resource->discard();
      tx->discard();
      if (serial != import.serial) throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
      serial = m_next_serial.fetch_add(1);
    } catch (...) {
      resource->discard();
      tx->discard();
      throw;
    }
  }
  try {
    CosTransactions::RecoveryCoordinator_var rc = register_with_superior(
        ctx.current.coord.in(), r.in(), m_per_orb_state->call_timeout());
    resource->set_recovery_coordinator(rc.in());
    // Not refused now: the superior has the resource already, and the check
    // before the import keeps the overshoot to the imports under way. A
    // superior that rolled back (or committed) the resource meanwhile has
    // ended the subordinate, which open then refuses with
    // TRANSACTION_ROLLEDBACK.
    return activate(tx.get(), false);
  } catch (...) {
    // Nothing of the import stays behind: the subordinate was never handed
    // out, and the resource leaves the POA (the superior then finds it
    // gone, which reads as a rollback).
    tx->discard();
    resource->discard();
    throw;
  }
}
