// ZV_OTS_Vesk_TransactionFactoryImpl: the TransactionFactory of one per-ORB
// state.
//
// create makes new top-level transactions; recreate imports a transaction
// begun by another transaction manager (a superior) by interposition, or
// returns the local transaction that already carries the context's otid.
//
// Lock order: m_mutex (taken by recreate only) comes before an interposed
// resource's lock, a transaction's lock and the registry's lock. create
// takes no lock of the factory and runs in parallel with everything.
#ifndef ZV_FACTORY_TRANSACTION_FACTORY_IMPL_H
#define ZV_FACTORY_TRANSACTION_FACTORY_IMPL_H

#include <CosTransactions.hh>

#include <atomic>

#include "platform/base/ZV_Mutex.h"
#include "platform/orb/RefCountedServant.h"

class ZV_OTS_Vesk_PerORBState;
class ZV_OTS_Vesk_TransactionImpl;
class ZV_OTS_Vesk_TransactionRegistry;

class ZV_OTS_Vesk_TransactionFactoryImpl : public virtual POA_CosTransactions::TransactionFactory,
                                           public virtual ZV_CORBA::RefCountedServant {
 public:
  // Duplicates `poa`; adds a reference to `per_orb_state` and a use of
  // `registry`. The new servant's reference belongs to the per-ORB state.
  ZV_OTS_Vesk_TransactionFactoryImpl(PortableServer::POA_ptr poa,
                                     ZV_OTS_Vesk_PerORBState* per_orb_state,
                                     ZV_OTS_Vesk_TransactionRegistry* registry);

  // A new transaction that times out after `time_out` seconds (0: never),
  // active in the transaction POA under its tid and entered in the
  // registry; event 200. Returns its Control (caller owns it).
  CosTransactions::Control_ptr create(CORBA::ULong time_out) override;

  // Imports the transaction of `ctx` (see the class comment). Returns its
  // Control (caller owns it).
  CosTransactions::Control_ptr recreate(const CosTransactions::PropagationContext& ctx) override;

  // The transaction POA.
  PortableServer::POA_ptr _default_POA() override;

  // Refuses transactions from now on: a create or recreate still under way
  // takes back what it made and raises CORBA::OBJECT_NOT_EXIST, so that no
  // transaction begins after the shut-down has ended the live ones. Called
  // by the shut-down once the factory is deactivated.
  void close();

 protected:
  ~ZV_OTS_Vesk_TransactionFactoryImpl() override;

 private:
  // Activates `tx` (which has its otid) under its tid as object id, keeps
  // the POA's reference in it and registers it; returns a new Control
  // reference. Raises CORBA::OBJECT_NOT_EXIST once the factory is closed.
  // On any exception the caller discards `tx`.
  CosTransactions::Control_ptr activate(ZV_OTS_Vesk_TransactionImpl* tx);

  PortableServer::POA_ptr m_poa;                      // duplicated
  ZV_OTS_Vesk_PerORBState* const m_per_orb_state;    // one reference
  ZV_OTS_Vesk_TransactionRegistry* const m_registry;  // one use
  ZV_Mutex m_mutex;  // serialises recreate; first in the lock order
  std::atomic<bool> m_closed{false};
};

#endif
