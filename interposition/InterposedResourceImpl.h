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
// resource pings the superior (replay_completion) once per ping period.
// Before the vote, a superior that fails to answer makes it roll the
// subordinate back on its own. After a commit vote only the superior
// decides: an answer that it rolled back or knows no such transaction
// (StatusNoTransaction, OBJECT_NOT_EXIST) rolls the subordinate back, one
// that it committed commits it, and a superior that cannot be reached
// (any other failure) leaves it prepared, asking again (event 218 once per
// spell) until the superior answers, or, with a prepared_wait_limit, until
// that limit: then it rolls back on its own, a heuristic (event 219) that
// the superior hears as HeuristicRollback until it forgets. With two-phase
// commit that heuristic is also kept in the decision log (shown on the
// watch, surviving a restart) until the superior forgets it or decides
// the same, or an operator clears it.
//
// Lock order: m_mutex comes before the time-out manager's lock. It is held
// only to read and change the resource's state, never during a call to
// the subordinate or to the superior: each operation claims the
// completion under the lock (m_phase) and makes its calls without it, so
// that the superior's requests, the ping and a shut-down never wait for
// each other's remote calls.
//
// The import makes the subordinate first, then this resource for it, which
// it activates and registers with the superior before it activates and
// lists the subordinate: the resource always has its subordinate, and a
// superior that completes the resource meanwhile completes the subordinate
// that nobody has seen yet (whose opening then fails).
//
// Lifetime: the creation reference lasts until deactivate(); the POA and
// the registry each hold one while the object is active and listed; an
// armed ping record holds one until it is cancelled or its callback has
// returned; every operation holds one for its own duration, so that a
// deactivation inside it never destroys the object under its feet.
#ifndef ZV_INTERPOSITION_INTERPOSED_RESOURCE_IMPL_H
#define ZV_INTERPOSITION_INTERPOSED_RESOURCE_IMPL_H

#include <CosTransactions.hh>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "coordinator/TransactionImpl.h"
#include "platform/base/CountedPtr.h"
#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "service/ORBServices.h"
#include "service/TransactionDirectory.h"
#include "timeout/TimeoutHandler.h"

class ZV_OTS_Vesk_Timeout;

class ZV_OTS_Vesk_InterposedResourceImpl : public virtual POA_CosTransactions::Resource,
                                           public virtual ZV_CORBA::RefCountedServant,
                                           public ZV_OTS_Vesk_TimeoutHandler,
                                           public ZV_OTS_Vesk_ListedObject {
 public:
  // The resource of `subordinate` (an imported transaction, which it holds
  // from now on), to live in `poa` (duplicated) under the object id of the
  // subordinate's otid and serial (ZV_OTS_Vesk_ObjectIds) and to be listed
  // in `directory` (a use added) under that otid, pinging every
  // `ping_period` seconds. Adds a reference to `services`. Not active yet.
  ZV_OTS_Vesk_InterposedResourceImpl(ZV_OTS_Vesk_TransactionImpl* subordinate,
                                     CORBA::ULong ping_period, PortableServer::POA_ptr poa,
                                     ZV_OTS_Vesk_ORBServices* services,
                                     ZV_OTS_Vesk_TransactionDirectory* directory);

  // The servant's count, which the POA, the registry and the resource's own
  // holders share.
  void _add_ref() override { ZV_CORBA::RefCountedServant::_add_ref(); }
  void _remove_ref() override { ZV_CORBA::RefCountedServant::_remove_ref(); }

  // Activates the servant under its object id and lists it, under
  // m_mutex; returns its Resource reference (caller owns it). POA
  // exceptions pass on, with nothing listed.
  CosTransactions::Resource_ptr activate() ZV_EXCLUDES(m_mutex);

  // Keeps a duplicate of what the superior's register_resource returned and
  // arms the first ping. Takes m_mutex.
  void set_recovery_coordinator(CosTransactions::RecoveryCoordinator_ptr rc) ZV_EXCLUDES(m_mutex);

  // Ends the resource without a word to anyone: cancels the ping, leaves
  // the registry and the POA (also when it never became active) and drops
  // the creation reference. For an import that failed, and for the
  // shut-down. Takes m_mutex.
  void discard() override ZV_EXCLUDES(m_mutex);
  ZV_OTS_Vesk_ListedTransaction* as_transaction() override { return nullptr; }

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
  // Arms a ping of m_ping_period seconds, or sooner while the superior
  // cannot be reached after the vote (m_retry_ms); a failure leaves no
  // ping.
  void schedule_ping() ZV_REQUIRES(m_mutex);
  // Takes the armed ping away, if any.
  void cancel_ping() ZV_REQUIRES(m_mutex);
  // Cancels the ping, releases m_self, leaves the registry and the POA and
  // drops the creation reference, once.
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
  // Rolls a prepared subordinate back on its own after `waited_s` seconds
  // without a superior it could reach (the wait limit): a heuristic, which
  // the resource then reports to the superior until it forgets. Called
  // without m_mutex, after claiming the completion.
  void roll_back_heuristically(std::uint64_t waited_s) ZV_EXCLUDES(m_mutex);
  // The superior has heard the subordinate's heuristic (it forgot it, or
  // decided the same): the decision recorder clears what it kept of the
  // subordinate's heuristics. Called without m_mutex (it writes to the
  // log).
  void heuristics_answered() ZV_EXCLUDES(m_mutex);

  // Guards the fields below but the constants, m_poa, m_services,
  // m_registry, m_object_id and m_transaction. Taken before the time-out
  // manager's lock (schedule_ping, cancel_ping) and the registry's
  // (activate, deactivate); never held across a call to the subordinate or
  // the superior.
  ZV_Mutex m_mutex;
  Phase m_phase ZV_GUARDED_BY(m_mutex) = Phase::kActive;
  // The subordinate is (being) rolled back through this resource.
  bool m_rolled_back ZV_GUARDED_BY(m_mutex) = false;
  // The superior's rollback arrived during prepare.
  bool m_rollback_wanted ZV_GUARDED_BY(m_mutex) = false;
  // The last ping after the vote found the superior unreachable (its event
  // is reported once per spell).
  bool m_superior_unreachable ZV_GUARDED_BY(m_mutex) = false;
  // While it is: the wait before the next ping, from 1 s doubling up to
  // the ping period. A superior that restarted is asked again soon (the
  // first call after its restart often fails on the connection to its
  // earlier run), without a period's wait.
  std::uint64_t m_retry_ms ZV_GUARDED_BY(m_mutex) = 0;
  // When the commit vote was given.
  std::chrono::steady_clock::time_point m_prepared_at ZV_GUARDED_BY(m_mutex);
  bool m_deactivated ZV_GUARDED_BY(m_mutex) = false;
  std::unique_ptr<ZV_OTS_Vesk_Timeout> m_ping ZV_GUARDED_BY(m_mutex);
  // The armed ping's reference to this servant, and those of pings taken
  // away while the manager was calling them back, each dropped by its
  // callback (see the Lifetime above).
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_InterposedResourceImpl> m_ping_hold ZV_GUARDED_BY(m_mutex);
  std::vector<ZV_CORBA::CountedPtr<ZV_OTS_Vesk_InterposedResourceImpl>> m_taken_ping_holds
      ZV_GUARDED_BY(m_mutex);
  // The creation reference, until deactivate().
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_InterposedResourceImpl> m_own ZV_GUARDED_BY(m_mutex);
  const CORBA::ULong m_ping_period;       // seconds
  std::uint64_t ping_period_ms() const { return std::uint64_t{m_ping_period} * 1000u; }
  // The heuristic a completed subordinate left, repeated to the superior
  // until it calls forget: 0 none, else HeuristicHazard or HeuristicRollback.
  enum class Heuristic : unsigned char { kNone, kHazard, kRollback };
  Heuristic m_heuristic ZV_GUARDED_BY(m_mutex) = Heuristic::kNone;
  PortableServer::POA_var m_poa;
  const ZV_OTS_Vesk_ORBServicesRef m_services;
  const ZV_OTS_Vesk_DirectoryRef m_registry;
  // The subordinate, for the resource's whole life.
  const ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> m_transaction;
  const PortableServer::ObjectId m_object_id;
  bool m_active ZV_GUARDED_BY(m_mutex) = false;  // activated by activate()
  bool m_listed ZV_GUARDED_BY(m_mutex) = false;
  CosTransactions::Resource_var m_self ZV_GUARDED_BY(m_mutex);
  CosTransactions::RecoveryCoordinator_var m_recovery_coordinator ZV_GUARDED_BY(m_mutex);
};

#endif
