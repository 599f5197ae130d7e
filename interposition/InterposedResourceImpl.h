// ZV_OTS_Vesk_InterposedResourceImpl: the Resource that stands for a local
// subordinate transaction in a superior transaction of another transaction
// manager.
//
// The superior completes the subordinate through it: commit and
// commit_one_phase commit the subordinate, rollback rolls it back, prepare
// votes for it without asking it. Until completion begins, the resource
// pings the superior (replay_completion) once per ping period and rolls
// the subordinate back on its own when the superior is gone.
//
// Lock order: the factory's lock comes before m_mutex; m_mutex comes before
// the subordinate transaction's lock and the time-out manager's lock, and is
// held during the calls to the subordinate and during the ping's remote
// replay_completion call.
//
// Lifetime: the creation reference lasts until deactivate(); the POA holds
// one while the object is active; an armed ping record holds one until it
// is cancelled or its callback has returned; every operation holds one for
// its own duration, so that a deactivation inside it never destroys the
// object under its feet.
#ifndef ZV_INTERPOSITION_INTERPOSED_RESOURCE_IMPL_H
#define ZV_INTERPOSITION_INTERPOSED_RESOURCE_IMPL_H

#include <CosTransactions.hh>

#include "platform/base/ZV_Mutex.h"
#include "platform/orb/RefCountedServant.h"
#include "timeout/TimeoutHandler.h"

class ZV_OTS_Vesk_PerORBState;
class ZV_OTS_Vesk_Timeout;

class ZV_OTS_Vesk_InterposedResourceImpl : public virtual POA_CosTransactions::Resource,
                                           public virtual ZV_CORBA::RefCountedServant,
                                           public ZV_OTS_Vesk_TimeoutHandler {
 public:
  // A resource for the superior transaction `superior_otid`, to live in
  // `poa` (duplicated) under the object id "IR." + the superior's tid,
  // pinging every `ping_period` seconds. Adds a reference to
  // `per_orb_state`. Not active yet.
  ZV_OTS_Vesk_InterposedResourceImpl(const CosTransactions::otid_t& superior_otid,
                                     PortableServer::POA_ptr poa,
                                     ZV_OTS_Vesk_PerORBState* per_orb_state,
                                     CORBA::ULong ping_period);

  // Activates the servant under its object id and returns its Resource
  // reference (caller owns it). POA exceptions pass on.
  CosTransactions::Resource_ptr activate();

  // Keeps a duplicate of what the superior's register_resource returned and
  // arms the first ping. Takes m_mutex.
  void set_recovery_coordinator(CosTransactions::RecoveryCoordinator_ptr rc);

  // Takes over `control` (the caller's duplicate) as the subordinate.
  // Returns false when the superior has already ended the resource before
  // the subordinate was known (its rollback or commit arrived first): the
  // caller then disposes of the subordinate. Takes m_mutex.
  bool set_transaction(CosTransactions::Control_ptr control);

  // Ends a resource whose import failed: cancels the ping, leaves the POA
  // (also when it never became active) and drops the creation reference.
  // Called without m_mutex.
  void discard();

  // CosTransactions::Resource.
  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

  // The superior ping, on the time-out manager's thread.
  void handle_timeout() override;

  // The object id: "IR." followed by the superior's tid.
  const PortableServer::ObjectId& object_id() const { return m_object_id; }

  // The transaction POA.
  PortableServer::POA_ptr _default_POA() override;

 protected:
  ~ZV_OTS_Vesk_InterposedResourceImpl() override;

 private:
  // Arms a ping of m_ping_period seconds; a failure leaves no ping. Needs
  // m_mutex.
  void schedule_ping();
  // Takes the armed ping away, if any. Needs m_mutex.
  void cancel_ping();
  // Cancels the ping, releases m_self, leaves the POA and drops the
  // creation reference, once. Needs m_mutex (except from discard).
  void deactivate();
  // Rolls the subordinate back after the superior has gone (the ping).
  void roll_back_alone();

  ZV_Mutex m_mutex;  // lock order: after the factory's; before the subordinate's
  bool m_completed = false;    // prepare, rollback or the ping's rollback has begun
  bool m_rolled_back = false;  // the subordinate was rolled back through this resource
  bool m_deactivated = false;
  ZV_OTS_Vesk_Timeout* m_ping = nullptr;  // owned
  const CORBA::ULong m_ping_period;       // seconds
  bool m_heuristic_hazard = false;
  PortableServer::POA_ptr m_poa;                   // duplicated
  ZV_OTS_Vesk_PerORBState* const m_per_orb_state;  // one reference
  PortableServer::ObjectId m_object_id;
  CosTransactions::Resource_var m_self;
  CosTransactions::Control_var m_transaction;
  CosTransactions::RecoveryCoordinator_var m_recovery_coordinator;
};

#endif
