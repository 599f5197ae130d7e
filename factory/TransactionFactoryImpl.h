// ZV_OTS_Vesk_TransactionFactoryImpl: the TransactionFactory of one per-ORB
// state.
//
// create makes new top-level transactions; recreate imports a transaction
// begun by another transaction manager (a superior) by interposition, or
// returns the local transaction that the context names.
//
// An otid is no key: it travels in every propagation context and stands in
// events, so anyone may send a context with another transaction's otid and
// a coordinator of their own. recreate therefore returns a transaction of
// this process only when the context's coordinator is that transaction
// itself or, for a subordinate, the superior it was imported from (compared
// by object identity). A context with the otid of a transaction made here
// and another coordinator is refused; one with the otid of an imported
// transaction and another superior gets a subordinate of its own, so that
// whoever imports an otid first cannot capture the real superior's import.
//
// recreate calls the superior without holding any lock: imports of one
// foreign transaction from one superior are serialised by an entry in
// m_importing, so a second import of the same otid from the same superior
// waits for the first and shares its outcome (its subordinate, or its
// exception), while imports of other transactions go on.
//
// Lock order: m_mutex (taken by recreate only, never across a call to
// anyone) comes before the registry's lock. create takes no lock of the
// factory and runs in parallel with everything.
#ifndef ZV_FACTORY_TRANSACTION_FACTORY_IMPL_H
#define ZV_FACTORY_TRANSACTION_FACTORY_IMPL_H

#include <CosTransactions.hh>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <vector>

#include "factory/TransactionRegistry.h"
#include "service/ORBServices.h"
#include "platform/base/CountedPtr.h"
#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"

class ZV_OTS_Vesk_TransactionImpl;

class ZV_OTS_Vesk_TransactionFactoryImpl : public virtual POA_CosTransactions::TransactionFactory,
                                           public virtual ZV_CORBA::RefCountedServant {
 public:
  // Duplicates `poa`; adds a reference to `per_orb_state` and a use of
  // `registry`. The new servant's reference belongs to the per-ORB state.
  ZV_OTS_Vesk_TransactionFactoryImpl(PortableServer::POA_ptr poa,
                                     ZV_OTS_Vesk_ORBServices* per_orb_state,
                                     ZV_OTS_Vesk_TransactionRegistry* registry);

  // A new transaction that times out after `time_out` seconds (0: never),
  // active in the transaction POA under its tid and entered in the
  // registry; event 200. Returns its Control (caller owns it). With a
  // max_transaction_timeout, a longer `time_out` is refused (IMP_LIMIT,
  // TIMEOUT_TOO_LONG) and 0 gets that maximum; with max_transactions live
  // already, NO_RESOURCES (TOO_MANY_TRANSACTIONS). Both COMPLETED_NO.
  CosTransactions::Control_ptr create(CORBA::ULong time_out) override;

  // Imports the transaction of `ctx` (see the class comment). Returns its
  // Control (caller owns it). A context with the otid of a transaction made
  // here and another coordinator gets INVALID_TRANSACTION
  // (FOREIGN_COORDINATOR, COMPLETED_NO; event 216). What the superior's
  // register_resource raises is passed on in terms of the transaction,
  // never as an exception that would describe the factory (this is the one
  // place that reads a superior's failure):
  // TRANSACTION_ROLLEDBACK (COMPLETED_NO) when the superior's transaction
  // is gone or rolled back, INVALID_TRANSACTION when it is completing,
  // TRANSACTION_UNAVAILABLE when the superior cannot be reached or does not
  // answer within the call time-out; the superior's IMP_LIMIT (a second
  // resource refused) passes unchanged. A new import with max_transactions
  // live already gets NO_RESOURCES (TOO_MANY_TRANSACTIONS, COMPLETED_NO).
  CosTransactions::Control_ptr recreate(const CosTransactions::PropagationContext& ctx) override
      ZV_EXCLUDES(m_mutex);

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
  // Opens `tx` (lists and activates it) and returns a new Control
  // reference. Raises CORBA::OBJECT_NOT_EXIST once the factory is closed,
  // and, when `limited`, CORBA::NO_RESOURCES when max_transactions are
  // live; what open raises passes on. On any exception the caller discards
  // `tx`.
  CosTransactions::Control_ptr activate(ZV_OTS_Vesk_TransactionImpl* tx, bool limited);
  // The seconds between the pings of an import whose context carries
  // `context_timeout`.
  CORBA::ULong ping_period(CORBA::ULong context_timeout) const;
  // Raises CORBA::NO_RESOURCES (and counts it) when max_transactions are
  // live: a check before the work of making one, which activate repeats
  // exactly for a create.
  void refuse_when_full();
  // One import under way: of `otid` from `superior`, with the serial of its
  // object ids; what it ended with, once `done`, for the imports of the
  // same otid from the same superior that waited for it.
  struct Import {
    CosTransactions::otid_t otid;
    CosTransactions::Coordinator_var superior;
    CORBA::ULongLong serial = 0;  // 0: the otid's first import here
    bool done = false;
    CosTransactions::Control_var control;         // on success
    std::unique_ptr<CORBA::Exception> failure;    // otherwise
  };
  // The import proper, called with `import` in m_importing and without
  // m_mutex.
  CosTransactions::Control_ptr run_import(const CosTransactions::PropagationContext& ctx,
                                          const Import& import) ZV_EXCLUDES(m_mutex);

  PortableServer::POA_var m_poa;
  const ZV_OTS_Vesk_ORBServicesRef m_per_orb_state;
  const ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionRegistry> m_registry;
  // Guards m_importing and the Imports in it (their done, control and
  // failure; the analysis is told of m_importing only); before the
  // registry's lock.
  ZV_Mutex m_mutex;
  std::condition_variable_any m_imported;  // an import has ended; waited on with m_mutex
  std::vector<std::shared_ptr<Import>> m_importing ZV_GUARDED_BY(m_mutex);  // imports under way
  // The serial for the next import of an otid that has another import in
  // this process already (ZV_OTS_Vesk_ObjectIds).
  std::atomic<CORBA::ULongLong> m_next_serial{1};
  std::atomic<bool> m_closed{false};
};

#endif
