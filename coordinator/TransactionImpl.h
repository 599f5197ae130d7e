// ZV_OTS_Vesk_TransactionImpl: the servant of one transaction, at once its
// Control, Coordinator, Terminator and RecoveryCoordinator.
//
// With two-phase commit it holds several, of which at most one that cannot
// prepare (a ZV_OTS_Vesk::LastResource, told by its reference's type
// without a call; a second one is refused with IMP_LIMIT /
// SECOND_LAST_RESOURCE and the transaction marked rollback-only), which
// coordinator/TwoPhaseCommit.h commits last. A subordinate that holds one
// votes to roll back when asked to prepare (event 224); one its superior
// commits in one phase completes it like a top-level transaction.
//
// Otherwise a transaction holds at most one Resource and any number of
// Synchronizations and completes in one phase: before_completion on every
// synchronization (commit only), commit_one_phase or rollback on the
// resource, removal from the registry, after_completion on every
// synchronization, then deactivation. Exactly one of commit, rollback and
// the time-out completes it, and every completion ends: a resource whose
// commit_one_phase fails without saying how ends the transaction with
// StatusUnknown, a rollback whose resource fails ends it rolled back
// (presumed abort). Once deactivated, every operation raises
// CORBA::OBJECT_NOT_EXIST, also for the requests omniORB still dispatches
// while the deactivation takes effect.
//
// A transaction rolled back by its time-out is not deactivated at once: the
// per-ORB state keeps it for a while (ZV_OTS_Vesk_TimedOutTransactions),
// without its participants, so that a late commit still learns TIMEDOUT.
// Meanwhile commit, rollback, the status queries and the Control's two
// operations answer, and everything else raises OBJECT_NOT_EXIST.
//
// An imported (subordinate) transaction also completes in two steps for a
// superior that runs two-phase commit: prepare_subordinate() runs the
// before_completion phase and votes, commit_prepared() the rest.
//
// Lock order: m_mutex is taken after the factory's and an interposed
// resource's lock, and before the registry's lock, the time-out manager's
// lock, the per-ORB state's m_current_mutex and the decision recorder's
// innermost locks (a subordinate's vote and end are noted under it). It is
// never held while a participant is called or while Current.resume runs.
//
// Lifetime: the servant's own reference (the one it is created with)
// lasts until deactivate(); the POA holds one while the object is active;
// an armed time-out record holds one more until the record is cancelled or
// its callback has returned, so that a callback the manager has already
// started never meets a destroyed object.
#ifndef ZV_COORDINATOR_TRANSACTION_IMPL_H
#define ZV_COORDINATOR_TRANSACTION_IMPL_H

#include <ZV_OTS_Vesk.hh>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/TwoPhaseCommit.h"
#include "service/ORBServices.h"
#include "service/TransactionDirectory.h"
#include "service/Vocabulary.h"
#include "platform/base/CountedPtr.h"
#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "timeout/TimeoutHandler.h"
#include "watch/WatchedTransaction.h"

class ZV_OTS_Vesk_Timeout;

class ZV_OTS_Vesk_TransactionImpl : public virtual POA_ZV_OTS_Vesk::Transaction,
                                    public ZV_OTS_Vesk_TimeoutHandler,
                                    public ZV_OTS_Vesk_ListedTransaction,
                                    public virtual ZV_CORBA::RefCountedServant {
 public:
  // Where a subordinate made by recreate comes from: the superior's
  // coordinator and the serial of its object ids (ZV_OTS_Vesk_ObjectIds).
  struct ImportOrigin {
    CosTransactions::Coordinator_var superior;
    CORBA::ULongLong serial = 0;
  };

  // A whole new active-status transaction: its otid `otid` (whose buffer it
  // takes over), made here when `origin` is null, else a subordinate of
  // that origin; a time-out of `time_out` seconds (0: none). Duplicates
  // `poa`, adds a reference to `services` and a use of `directory` (which
  // it leaves when it ends), counts the transaction as live in its ORB's
  // watch and arms the time-out record when `time_out` is not 0. Neither
  // listed nor active yet: open() does both.
  ZV_OTS_Vesk_TransactionImpl(CosTransactions::otid_t& otid,
                              std::unique_ptr<const ImportOrigin> origin, CORBA::ULong time_out,
                              PortableServer::POA_ptr poa, ZV_OTS_Vesk_ORBServices* services,
                              ZV_OTS_Vesk_TransactionDirectory* directory);

  // Lists the transaction in its directory and activates it in its POA
  // under object_id(), both under m_mutex, so that a completion that begins
  // at the same time (a superior's rollback of a subordinate not handed out
  // yet, a time-out) either has ended the transaction before, which raises
  // CORBA::TRANSACTION_ROLLEDBACK (COMPLETED_NO), or finds it listed and
  // active and ends both. Returns false, doing nothing, when `limit` is not
  // 0 and that many transactions are listed; POA exceptions pass on, and
  // nothing stays listed then.
  bool open(CORBA::ULong limit) ZV_EXCLUDES(m_mutex);

  const CosTransactions::otid_t& otid() const { return m_otid; }
  // Marks the outcome as heuristic `name` (a static string) for the watch,
  // before a completion that was decided without the superior. No lock.
  void note_heuristic(const char* name) { m_watch.heuristic(name); }
  bool imported() const override { return m_origin != nullptr; }
  // Where a subordinate comes from; null for a transaction made here.
  const ImportOrigin* origin() const { return m_origin.get(); }
  // See ZV_OTS_Vesk_ListedTransaction. Takes no lock.
  bool named_by(CosTransactions::Coordinator_ptr coordinator) override;
  // The object id the factory activates the servant under.
  PortableServer::ObjectId object_id() const;

  // The servant's count, which the POA, the registry and the transaction's
  // own holders share.
  void _add_ref() override { ZV_CORBA::RefCountedServant::_add_ref(); }
  void _remove_ref() override { ZV_CORBA::RefCountedServant::_remove_ref(); }

  // A reference to this transaction (see ZV_OTS_Vesk_ListedTransaction).
  // The transaction keeps none of its own: while a holder in this process
  // has one, omniORB hands out that one again; otherwise it makes one, and
  // it goes when its last holder drops it. Takes no lock.
  CosTransactions::Control_ptr control() override;

  // Ends a transaction that the factory could not hand out, or one that no
  // completion will end because its ORB shuts down: cancels its time-out,
  // takes it out of the registry and the POA (where it may or may not be)
  // and drops its own reference. No participant is called: use it only
  // for transactions that nobody outside knows, or after a rollback was
  // tried. A completion still under way on another thread finishes
  // harmlessly.
  void discard() override ZV_EXCLUDES(m_mutex);

  // Asks the POA to deactivate the object (an object that is no longer
  // active is ignored) and drops the transaction's own reference. Called
  // without the lock, once, after a completion.
  void deactivate() ZV_EXCLUDES(m_mutex);

  // Deactivates a transaction that its time-out rolled back and that the
  // per-ORB state kept answering (ZV_OTS_Vesk_TimedOutTransactions).
  void retire_timed_out() { deactivate(); }

  // For the interposed resource of a subordinate, when the superior runs
  // two-phase commit. prepare_subordinate() runs the before_completion
  // phase and, with several resources or with two-phase commit, prepares
  // them;
  // it returns VoteCommit (the transaction then waits in StatusPrepared for
  // commit_prepared() or rollback()), VoteReadOnly when every resource was
  // read-only (the transaction has ended committed), or rolls the
  // transaction back and returns VoteRollback when it is marked
  // rollback-only, a synchronization failed, a resource voted to roll back
  // or failed, the vote could not be recorded, or a completion had already
  // begun. When it prepared resources it records the vote first (the
  // decision recorder's record_prepared) with `superior` (the superior's
  // recovery coordinator) and `self` (the interposed resource), so that a
  // restarted service can ask the superior with them; neither is kept.
  CosTransactions::Vote prepare_subordinate(CORBA::Object_ptr superior, CORBA::Object_ptr self)
      ZV_EXCLUDES(m_mutex);
  // Completes a prepared transaction without a second before_completion
  // phase and returns its final status (StatusCommitted, StatusRolledBack
  // when its resource rolled back, StatusUnknown); `heuristic_hazard` tells
  // whether the resource raised HeuristicHazard. Raises
  // CORBA::BAD_INV_ORDER when the transaction is not prepared.
  CosTransactions::Status commit_prepared(bool& heuristic_hazard) ZV_EXCLUDES(m_mutex);

  // The time-out: rolls the transaction back unless a completion got there
  // first. Called on a worker of the time-out manager.
  void handle_timeout() override ZV_EXCLUDES(m_mutex);

  // CosTransactions::Control. No lock; no state check but that the
  // transaction still exists.
  CosTransactions::Terminator_ptr get_terminator() override;
  CosTransactions::Coordinator_ptr get_coordinator() override;

  // CosTransactions::Coordinator.
  CosTransactions::Status get_status() override;
  CosTransactions::Status get_parent_status() override;
  CosTransactions::Status get_top_level_status() override;
  // Compare this otid with tc's context. A nil tc raises CORBA::BAD_PARAM.
  CORBA::Boolean is_same_transaction(CosTransactions::Coordinator_ptr tc) override;
  CORBA::Boolean is_related_transaction(CosTransactions::Coordinator_ptr tc) override;
  CORBA::Boolean is_ancestor_transaction(CosTransactions::Coordinator_ptr tc) override;
  CORBA::Boolean is_descendant_transaction(CosTransactions::Coordinator_ptr tc) override;
  CORBA::Boolean is_top_level_transaction() override;
  CORBA::ULong hash_transaction() override;
  CORBA::ULong hash_top_level_tran() override;
  CosTransactions::RecoveryCoordinator_ptr register_resource(
      CosTransactions::Resource_ptr r) override;
  // A nil synchronization raises CORBA::BAD_PARAM.
  void register_synchronization(CosTransactions::Synchronization_ptr sync) override;
  void register_subtran_aware(CosTransactions::SubtransactionAwareResource_ptr r) override;
  void rollback_only() override;
  char* get_transaction_name() override;
  CosTransactions::Control_ptr create_subtransaction() override;
  CosTransactions::PropagationContext* get_txcontext() override;

  // CosTransactions::Terminator. While another completion runs: commit
  // raises TRANSACTION_ROLLEDBACK/TIMEDOUT when that completion is the
  // time-out's, else BAD_INV_ORDER/COMPLETION_IN_PROGRESS; rollback returns
  // quietly when that completion is a rollback, else raises the latter.
  // commit raises HeuristicHazard (report_heuristics) or the resource's
  // system exception with COMPLETED_MAYBE when the outcome is unknown.
  void commit(CORBA::Boolean report_heuristics) override ZV_EXCLUDES(m_mutex);
  void rollback() override ZV_EXCLUDES(m_mutex);

  // CosTransactions::RecoveryCoordinator: NotPrepared; with two-phase
  // commit, once the first phase has begun, the transaction's status.
  CosTransactions::Status replay_completion(CosTransactions::Resource_ptr r) override;

  // Raises CORBA::NO_IMPLEMENT: the servant is only activated explicitly.
  PortableServer::POA_ptr _default_POA() override;

  // True once the transaction has ended (deactivation begun, or rolled back
  // by its time-out), so that a caller asking just after a completion
  // learns that the transaction is gone even while the POA still
  // dispatches to the servant. No lock.
  CORBA::Boolean _non_existent() override;

 protected:
  ~ZV_OTS_Vesk_TransactionImpl() override;

  // The steps of a completion, each entered and left with m_mutex held
  // (and each releasing it around its calls to participants). None raises:
  // every failure of a participant ends in the final status, an event and,
  // for an unknown outcome, the extras' unknown_outcome.
  void complete(bool commit, bool& heuristic_hazard) ZV_REQUIRES(m_mutex);
  void complete_resource(bool commit, bool& heuristic_hazard) ZV_REQUIRES(m_mutex);
  // The same for a transaction with several resources (two-phase mode).
  void complete_resources(bool commit, bool& heuristic_hazard) ZV_REQUIRES(m_mutex);
  // The first phase of a subordinate with several resources (releasing the
  // lock around it): keeps the resources that voted to commit.
  ZV_OTS_Vesk_TwoPhaseCommit::Vote prepare_resources() ZV_REQUIRES(m_mutex);
  // References of their own to the resources, in order.
  std::vector<CosTransactions::Resource_var> resources_held() ZV_REQUIRES(m_mutex);
  // Records the commit vote of the prepared resources (see
  // prepare_subordinate), releasing the lock meanwhile; when it cannot,
  // rolls them back, forgets them and returns false.
  bool record_vote(CORBA::Object_ptr superior, CORBA::Object_ptr self) ZV_REQUIRES(m_mutex);
  void call_before_completion() ZV_REQUIRES(m_mutex);
  void call_after_completion() ZV_REQUIRES(m_mutex);

 private:
  // Which completion runs (or ran), and why. Guarded by m_mutex.
  enum class Completion : unsigned char {
    kNone,      // none has begun
    kCommit,    // commit() or commit_prepared(), outcome not decided yet
    kPrepare,   // prepare_subordinate() runs the before_completion phase
    kPrepared,  // voted to commit; the superior decides
    kRollback,  // rollback(), or a commit that turned into a rollback
    kTimeout,   // the time-out's rollback
  };
  // Whether requests still reach the transaction. Read without the lock.
  enum Life : unsigned char {
    kLive,      // active
    kTimedOut,  // rolled back by its time-out, kept to answer late clients
    kGone,      // deactivate() has begun
  };

  // This servant's reference (a new one, of the most derived type). In a
  // request on this servant and while it is active it is omniORB's own
  // (the one a holder in this process has, if any); otherwise one made from
  // the object id, which names the object also after it left the POA.
  // Throws CORBA::OBJECT_NOT_EXIST when the POA is gone.
  ZV_OTS_Vesk::Transaction_ptr self_reference();
  // The same as one of the interfaces the servant implements (a new
  // reference); the most derived type needs no narrowing.
  template <class T>
  typename T::_ptr_type self_as() {
    return self_reference();
  }
  // Builds m_context once.
  void build_context() ZV_REQUIRES(m_mutex);
  // Takes the time-out record away (completion begun). Returns the
  // record's servant reference when it is now the caller's to drop (the
  // record will never call back), for the caller to drop after the lock;
  // else nothing (no record, or its callback under way takes it).
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> take_timeout_record() ZV_REQUIRES(m_mutex);
  // Steps 5 to 7 of a completion (resource, registry, after_completion)
  // once the outcome wanted is known.
  void finish(bool commit, bool& heuristic_hazard) ZV_REQUIRES(m_mutex);
  // Tells the decision recorder that a subordinate counted as waiting for
  // its superior (Extras::waits_for_superior) no longer does; the
  // recorder's locks are innermost.
  void no_longer_waits_for_superior() ZV_REQUIRES(m_mutex);
  // After a completion, without m_mutex: deactivates the transaction, or
  // hands a timed-out one to the per-ORB state to answer late clients.
  void end_completion(bool timed_out) ZV_EXCLUDES(m_mutex);
  // Raises CORBA::OBJECT_NOT_EXIST unless the transaction is live.
  void refuse_unless_live() const;
  // Raises CORBA::OBJECT_NOT_EXIST once deactivate() has begun (a timed-out
  // transaction kept to answer passes).
  void refuse_if_gone() const;
  // The otid's text for event parameters.
  std::string id_text() const;
  // Reports an event when the filter admits `priority`; a failing event
  // log is ignored, so that it cannot cut a completion short.
  void report(const ZV_OTS_Vesk_Logging::EventText& event, CORBA::UShort priority,
              const CORBA::AnySeq& params);
  // Counts the heuristic `name` ("HeuristicCommit", ...) that `resource`
  // reported in the watch, and reports event 209, 210 or 211 for it, or
  // 222 for a HeuristicRollback when `committing` (after the decision to
  // commit; one during a rollback agrees with it). No lock needed.
  void report_heuristic(CosTransactions::Resource_ptr resource, const char* name,
                        bool committing = false);
  // Reports event 100 (commit) or 101 (rollback) for a failed resource call.
  void report_resource_failure(bool commit, CORBA::UShort priority, const std::string& what);
  // Bounds the time of calls on a participant's reference (once, when it
  // registers).
  void bound_calls(CORBA::Object_ptr participant) const;
  // Whether the next call on `participant` may be made (see
  // ZV_OTS_Vesk_ORBServices::prepare_call); counts the calls that may not.
  bool may_call(CORBA::Object_ptr participant) ZV_REQUIRES(m_mutex);

  PortableServer::POA_var m_poa;
  const ZV_OTS_Vesk_ORBServicesRef m_per_orb_state;
  const ZV_OTS_Vesk_DirectoryRef m_registry;
  // Guards the fields below except m_life, m_opened, m_otid, m_origin,
  // m_timeout_period and m_watch. Taken after the factory's and an
  // interposed resource's lock, before the registry's, the time-out
  // manager's and the per-ORB state's m_current_mutex (see the top of the
  // file); never held across a call to a participant.
  ZV_Mutex m_mutex;
  CosTransactions::Status m_status ZV_GUARDED_BY(m_mutex) = CosTransactions::StatusActive;
  Completion m_completion ZV_GUARDED_BY(m_mutex) = Completion::kNone;
  bool m_registration_closed ZV_GUARDED_BY(m_mutex) = false;
  // Calls on participants that the shut-down's deadline left unmade.
  CORBA::UShort m_calls_not_made ZV_GUARDED_BY(m_mutex) = 0;
  std::atomic<unsigned char> m_life{kLive};
  // Set by open() once the POA has the object: deactivate() leaves the POA
  // only then.
  std::atomic<bool> m_opened{false};
  // Here, in what would be padding after the small fields above.
  const CORBA::ULong m_timeout_period;               // seconds; 0: none
  CORBA::String_var m_transaction_name ZV_GUARDED_BY(m_mutex);
  // The propagation context and its encoding, built together when the
  // first request or get_txcontext needs them; one pointer while not.
  struct Context {
    CosTransactions::PropagationContext context;
    std::shared_ptr<const CORBA::OctetSeq> encoded;
  };
  std::unique_ptr<Context> m_context ZV_GUARDED_BY(m_mutex);
  CosTransactions::otid_t m_otid;  // set by the constructor, never changed
  // Null for a transaction made here; set by the constructor.
  const std::unique_ptr<const ImportOrigin> m_origin;
  // The first resource; with two-phase commit the others are in m_extras.
  CosTransactions::Resource_var m_resource ZV_GUARDED_BY(m_mutex);
  std::vector<CosTransactions::Synchronization_var> m_synchronizations ZV_GUARDED_BY(m_mutex);
  // What few transactions need, made on first need, so that the others
  // carry one pointer for all of it.
  struct Extras {
    // The exception a commit(false) raises when the outcome is unknown.
    std::unique_ptr<CORBA::SystemException> unknown_outcome;
    // With two-phase commit: the resources after the first, in order.
    std::vector<CosTransactions::Resource_var> more_resources;
    // With two-phase commit: the one resource that cannot prepare (its
    // reference's type is ZV_OTS_Vesk::LastResource), committed last.
    ZV_OTS_Vesk::LastResource_var last;
    // The second phase ended HeuristicMixed.
    bool heuristic_mixed = false;
    // Rolled back because the decision to commit could not be recorded.
    bool decision_not_durable = false;
    // The resources (m_resource and more_resources) have prepared: the
    // completion only tells them the outcome.
    bool resources_prepared = false;
    // Their vote is recorded: its end is noted once they have the outcome.
    bool vote_recorded = false;
    // A subordinate that voted to commit, counted by the decision recorder
    // as waiting for its superior until it ends.
    bool waits_for_superior = false;
  };
  std::unique_ptr<Extras> m_extras ZV_GUARDED_BY(m_mutex);
  Extras& extras() ZV_REQUIRES(m_mutex);
  // The two-phase completion's view of this transaction.
  class TwoPhaseHost;
  friend class TwoPhaseHost;
  std::unique_ptr<ZV_OTS_Vesk_Timeout> m_timeout ZV_GUARDED_BY(m_mutex);
  // The armed record's reference to this servant, so that a callback the
  // manager has started when a completion takes the record never meets a
  // destroyed object: dropped when the record is taken away before it
  // fires, else by the callback.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> m_timeout_hold ZV_GUARDED_BY(m_mutex);
  // The creation reference: the servant's own, until deactivate() (which
  // the one caller that wins m_life's exchange runs, so not guarded).
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> m_own;
  // What the ORB's watch knows of this transaction; guarded as its header
  // says (mostly by m_mutex, which the analysis is not told: a refusal, a
  // heuristic and a discard are recorded without it).
  ZV_OTS_Vesk_WatchedTransaction m_watch;
};

#endif
