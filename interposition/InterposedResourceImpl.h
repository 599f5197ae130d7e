// ZV_OTS_Vesk_InterposedResourceImpl: the Resource that stands for a local
// subordinate transaction in a superior transaction of another transaction
// manager.
//
// The superior completes the subordinate through it: commit_one_phase
// commits the subordinate in one step; prepare runs the subordinate's
// before_completion phase and votes (VoteRollback when the subordinate is
// or becomes rollback-only), and commit then completes it, raising
// HeuristicRollback or HeuristicHazard when the subordinate's resource did
// not commit; rollback rolls it back. While the superior has not begun to
// complete, and again while it has not decided after a VoteCommit, the
// resource pings the superior (replay_completion) once per ping period: a
// superior that is gone (or, after the vote, that answers it rolled back)
// makes it roll the subordinate back on its own; a superior that answers
// it committed after the vote makes it commit.
//
// Lock order: m_mutex comes before the time-out manager's lock. It is held
// only to read and change the resource's state, never during a call to
// the subordinate or to the superior: each operation claims the
// completion under the lock (m_phase) and makes its calls without it, so
// that the superior's requests, the ping and a shut-down never wait for
// each other's remote calls.
//
// Lifetime: the creation reference lasts until deactivate(); the POA holds
// one while the object is active; an armed ping record holds one until it
// is cancelled or its callback has returned; every operation holds one for
// its own duration, so that a deactivation inside it never destroys the
// object under its feet.
#ifndef ZV_INTERPOSITION_INTERPOSED_RESOURCE_IMPL_H
#define ZV_INTERPOSITION_INTERPOSED_RESOURCE_IMPL_H

#include <CosTransactions.hh>

#include "service/InterposedServices.h"
#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "timeout/TimeoutHandler.h"

class ZV_OTS_Vesk_Timeout;
class ZV_OTS_Vesk_TransactionImpl;

class ZV_OTS_Vesk_InterposedResourceImpl : public virtual POA_CosTransactions::Resource,
                                           public virtual ZV_CORBA::RefCountedServant,
                                           public ZV_OTS_Vesk_TimeoutHandler {
 public:
  // A resource for the superior transaction `superior_otid`, to live in
  // `poa` (duplicated) under its object id for that otid and `serial`
  // (ZV_OTS_Vesk_ObjectIds), pinging every `ping_period` seconds. Adds a
  // reference to `per_orb_state`. Not active yet.
  ZV_OTS_Vesk_InterposedResourceImpl(const CosTransactions::otid_t& superior_otid,
                                     CORBA::ULongLong serial, PortableServer::POA_ptr poa,
                                     ZV_OTS_Vesk_InterposedServices* per_orb_state,
                                     CORBA::ULong ping_period);

  // Activates the servant under its object id and returns its Resource
  // reference (caller owns it). POA exceptions pass on.
  CosTransactions::Resource_ptr activate() ZV_EXCLUDES(m_mutex);

  // Keeps a duplicate of what the superior's register_resource returned and
  // arms the first ping. Takes m_mutex.
  void set_recovery_coordinator(CosTransactions::RecoveryCoordinator_ptr rc) ZV_EXCLUDES(m_mutex);

  // Keeps `tx` (a servant reference of its own) as the subordinate.
  // Returns false, keeping nothing, when the superior has already ended the
  // resource before the subordinate was known (its rollback or commit
  // arrived first): the caller then disposes of the subordinate. Takes
  // m_mutex.
  bool set_transaction(ZV_OTS_Vesk_TransactionImpl* tx) ZV_EXCLUDES(m_mutex);

  // Ends a resource whose import failed: cancels the ping, leaves the POA
  // (also when it never became active) and drops the creation reference.
  // Called without m_mutex; takes it.
  void discard() ZV_EXCLUDES(m_mutex);

  // CosTransactions::Resource. Each takes m_mutex, and releases it around
  // its calls to the subordinate.
  CosTransactions::Vote prepare() override ZV_EXCLUDES(m_mutex);
  void rollback() override ZV_EXCLUDES(m_mutex);
  void commit() override ZV_EXCLUDES(m_mutex);
  void commit_one_phase() override ZV_EXCLUDES(m_mutex);
  void forget() override ZV_EXCLUDES(m_mutex);

  // The superior ping, on a worker of the time-out manager.
  void handle_timeout() override ZV_EXCLUDES(m_mutex);

  // The object id.
  const PortableServer::ObjectId& object_id() const { return m_object_id; }

  // The transaction POA.
  PortableServer::POA_ptr _default_POA() override;

 protected:
  ~ZV_OTS_Vesk_InterposedResourceImpl() override;

 private:
  // Where the resource stands. Guarded by m_mutex.
  enum class Phase : unsigned char {
    kActive,      // the superior has not begun to complete; pinging
    kPreparing,   // prepare runs the subordinate's before_completion phase
    kPrepared,    // voted to commit; pinging until the superior decides
    kCompleting,  // a commit or rollback of the subordinate runs
    kDone,        // completed
  };
  // Arms a ping of m_ping_period seconds; a failure leaves no ping.
  void schedule_ping() ZV_REQUIRES(m_mutex);
  // Takes the armed ping away, if any.
  void cancel_ping() ZV_REQUIRES(m_mutex);
  // Cancels the ping, releases m_self, leaves the POA and drops the
  // creation reference, once.
  void deactivate() ZV_REQUIRES(m_mutex);
  // Rolls the subordinate back for the ping (the superior is gone, or
  // answered that it rolled back) and ends the resource. Called without
  // m_mutex, after claiming the completion.
  void roll_back_alone() ZV_EXCLUDES(m_mutex);
  // Commits a prepared subordinate for the ping (the superior answered
  // that it committed) and ends the resource. As above.
  void commit_alone() ZV_EXCLUDES(m_mutex);
  // Completes a prepared subordinate for the superior's commit; raises the
  // heuristic the superior must hear (then the resource waits for
  // forget). As above.
  void commit_prepared_subordinate(bool one_phase) ZV_EXCLUDES(m_mutex);

  // Guards the fields below but the constants, m_poa, m_per_orb_state,
  // m_object_id and m_transaction. Taken before the time-out manager's lock
  // (schedule_ping, cancel_ping) and the per-ORB state's m_interposed_mutex
  // (deactivate); never held across a call to the subordinate or the
  // superior.
  ZV_Mutex m_mutex;
  Phase m_phase ZV_GUARDED_BY(m_mutex) = Phase::kActive;
  // The subordinate is (being) rolled back through this resource.
  bool m_rolled_back ZV_GUARDED_BY(m_mutex) = false;
  // The superior's rollback arrived during prepare.
  bool m_rollback_wanted ZV_GUARDED_BY(m_mutex) = false;
  bool m_deactivated ZV_GUARDED_BY(m_mutex) = false;
  std::unique_ptr<ZV_OTS_Vesk_Timeout> m_ping ZV_GUARDED_BY(m_mutex);
  const CORBA::ULong m_ping_period;       // seconds
  // The heuristic a completed subordinate left, repeated to the superior
  // until it calls forget: 0 none, else HeuristicHazard or HeuristicRollback.
  enum class Heuristic : unsigned char { kNone, kHazard, kRollback };
  Heuristic m_heuristic ZV_GUARDED_BY(m_mutex) = Heuristic::kNone;
  PortableServer::POA_var m_poa;
  const ZV_OTS_Vesk_InterposedServicesRef m_per_orb_state;
  PortableServer::ObjectId m_object_id;
  CosTransactions::Resource_var m_self ZV_GUARDED_BY(m_mutex);
  // One servant reference. Set once, under m_mutex, by set_transaction;
  // read without the lock by the operation that claimed the completion
  // (m_phase), which found it set under the lock, so not ZV_GUARDED_BY.
  ZV_OTS_Vesk_TransactionImpl* m_transaction = nullptr;
  CosTransactions::RecoveryCoordinator_var m_recovery_coordinator ZV_GUARDED_BY(m_mutex);
};

#endif
