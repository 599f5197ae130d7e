// ZV_OTS_Vesk_TransactionFactoryImpl: the TransactionFactory of one per-ORB
// state.
//
// create makes new top-level transactions; recreate imports a transaction
// begun by another transaction manager (a superior) by interposition, or
// returns the local transaction that already carries the context's otid.
//
// recreate calls the superior without holding any lock: imports of one
// foreign transaction are serialised by an entry in m_importing, so a
// second import of the same otid waits for the first and then finds its
// subordinate, while imports of other transactions go on.
//
// Lock order: m_mutex (taken by recreate only, never across a call to
// anyone) comes before the registry's lock. create takes no lock of the
// factory and runs in parallel with everything.
#ifndef ZV_FACTORY_TRANSACTION_FACTORY_IMPL_H
#define ZV_FACTORY_TRANSACTION_FACTORY_IMPL_H

#include <CosTransactions.hh>

#include <atomic>
#include <condition_variable>
#include <vector>

#include "factory/TransactionRegistry.h"
#include "interposition/InterposedServices.h"
#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"

class ZV_OTS_Vesk_TransactionImpl;

class ZV_OTS_Vesk_TransactionFactoryImpl : public virtual POA_CosTransactions::TransactionFactory,
                                           public virtual ZV_CORBA::RefCountedServant {
 public:
  // Duplicates `poa`; adds a reference to `per_orb_state` and a use of
  // `registry`. The new servant's reference belongs to the per-ORB state.
  ZV_OTS_Vesk_TransactionFactoryImpl(PortableServer::POA_ptr poa,
                                     ZV_OTS_Vesk_InterposedServices* per_orb_state,
                                     ZV_OTS_Vesk_TransactionRegistry* registry);

  // A new transaction that times out after `time_out` seconds (0: never),
  // active in the transaction POA under its tid and entered in the
  // registry; event 200. Returns its Control (caller owns it).
  CosTransactions::Control_ptr create(CORBA::ULong time_out) override;

  // Imports the transaction of `ctx` (see the class comment). Returns its
  // Control (caller owns it). What the superior's register_resource raises
  // is passed on in terms of the transaction, never as an exception that
  // would describe the factory: TRANSACTION_ROLLEDBACK (COMPLETED_NO) when
  // the superior's transaction is gone or rolled back, INVALID_TRANSACTION
  // when it is completing, TRANSACTION_UNAVAILABLE when the superior
  // cannot be reached or does not answer within the call time-out; the
  // superior's IMP_LIMIT (a second resource refused) passes unchanged.
  CosTransactions::Control_ptr recreate(const CosTransactions::PropagationContext& ctx) override;

  // The transaction POA.
  PortableServer::POA_ptr _default_POA() override;

  // omniORB's dispatch of a request from another process: recreate goes
  // through ZV_OTS_Vesk_RecreateCall, which reads its context with bounded
  // cost; every other operation through the skeleton.
  CORBA::Boolean _dispatch(omniCallHandle& handle) override;

  // Refuses transactions from now on: a create or recreate still under way
  // takes back what it made and raises CORBA::OBJECT_NOT_EXIST, so that no
  // transaction begins after the shut-down has ended the live ones. Called
  // by the shut-down once the factory is deactivated.
  void close();

 protected:
  ~ZV_OTS_Vesk_TransactionFactoryImpl() override;

 private:
  // A new otid for a transaction made here: a new UUID's text followed by
  // the branch qualifier, with the configured formatID. Throws
  // ZV_OTS_Vesk_UUID_Factory::CannotCreate.
  CosTransactions::otid_t new_otid();
  // Activates `tx` (which has its otid) under its object id, keeps the
  // POA's reference in it and registers it; returns a new Control
  // reference. Raises CORBA::OBJECT_NOT_EXIST once the factory is closed.
  // On any exception the caller discards `tx`.
  CosTransactions::Control_ptr activate(ZV_OTS_Vesk_TransactionImpl* tx);
  // The import proper, called with an entry for `ctx`'s otid in
  // m_importing and without m_mutex.
  CosTransactions::Control_ptr import(const CosTransactions::PropagationContext& ctx);

  PortableServer::POA_var m_poa;
  const ZV_OTS_Vesk_InterposedServicesRef m_per_orb_state;
  const ZV_CORBA::CountedRef<ZV_OTS_Vesk_TransactionRegistry> m_registry;
  ZV_Mutex m_mutex;  // guards m_importing; before the registry's lock
  std::condition_variable_any m_imported;  // an import has ended
  std::vector<CosTransactions::otid_t> m_importing;  // otids being imported
  std::atomic<bool> m_closed{false};
};

#endif
