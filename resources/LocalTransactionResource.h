// ZV_Resources::LocalTransactionResource: the CosTransactions::Resource of
// one local (database) transaction, given as callables, with the mapping of
// the database's answers to the transaction service's done once.
//
// A transaction of this service has at most one resource and commits it in
// one phase, so a database's own transaction is exactly such a resource:
// commit_one_phase commits it, rollback rolls it back. How each outcome
// reaches the coordinator:
//
//   the database commits                      commit_one_phase returns
//   the database refuses the commit           rolled back; commit_one_phase raises
//     (DatabaseError::Kind refused or failed)   CORBA::TRANSACTION_ROLLEDBACK
//   the connection dies during the commit     CosTransactions::HeuristicHazard; the
//     (outcome_unknown, or any other            resource stays active until forget
//     exception from the commit callable)
//   the work was doomed (doom(), a rollback   rolled back; TRANSACTION_ROLLEDBACK
//     request that came while a servant
//     still held the transaction)
//
// Repeated and out-of-order calls answer from the outcome: a second
// commit_one_phase repeats the first one's answer, rollback after a
// rollback returns quietly, rollback after a commit raises
// HeuristicCommit, anything after an unknown outcome HeuristicHazard.
// prepare (only a two-phase superior asks) rolls back and votes
// VoteRollback: a local transaction cannot promise to commit later --
// unless the transaction comes with the two-phase callables (a database
// that prepares, such as PostgreSQL's PREPARE TRANSACTION):
//
//   prepare votes VoteCommit       prepared: commit and rollback end it
//                                  (commit_prepared, rollback_prepared)
//   prepare votes VoteReadOnly     nothing was written; the callable has
//                                  ended the local transaction: committed
//   prepare votes VoteRollback, or rolled back (the rollback callable is
//     fails                        called)
//   commit_prepared raises a       that heuristic, repeated by later
//     heuristic exception          completions until forget
//
// A prepared resource holds no lock of a servant: a servant still holding
// the transaction at prepare dooms it (VoteRollback).
//
// The servants of the application "hold" the local transaction while they
// use its connection (acquire/release): one holder at a time, the others
// wait. A completion that arrives while a servant holds it does not wait
// for the servant: the work in flight is interrupted, the transaction
// counts as rolled back at once, and the holder's release performs the
// rollback. So a time-out or a shut-down never blocks on a slow statement,
// and a commit never takes half-done work.
//
// When the local transaction is over (committed, rolled back, or of
// unknown outcome), the `ended` callable is called exactly once, with no
// lock held: that is where its connection goes back to its pool. Ended
// resources deactivate themselves (one of unknown outcome at forget); a
// resource destroyed while still active (its ORB went away first) rolls
// back and calls `ended` from its destructor.
//
// Thread-safe. m_mutex is innermost: no other lock is taken while it is
// held, and it is never held during a call to the POA or to a coordinator,
// nor during any callable.
//
// Interrupting the holder. The interrupt callable may be slow (PostgreSQL
// sends a cancel request over a connection of its own), so the completion
// that interrupts calls it without m_mutex, yet it must never reach a
// connection that the holder has meanwhile given back to its pool (where
// the next transaction would get the cancel). So:
//   1. under m_mutex, with a servant holding the transaction, the
//      completion copies the callable (the copy keeps the connection it
//      captured alive) and counts itself in m_interrupts;
//   2. it calls the copy without the lock;
//   3. under m_mutex again it counts itself out and notifies m_changed.
// The holder's release (and start's giving up) waits under m_mutex until
// m_interrupts is zero before it rolls back and ends, which hands the
// connection back; the wait is bounded by interrupt_wait, so a cancel that
// hangs on an unreachable server does not hold a servant for ever. Past
// the bound the holder goes on: the connection has marked itself unusable
// on entering its interrupt (Connection::interrupt), so the pool closes it
// rather than reusing it, and the late callable still owns its copy.
#ifndef ZV_RESOURCES_LOCAL_TRANSACTION_RESOURCE_H
#define ZV_RESOURCES_LOCAL_TRANSACTION_RESOURCE_H

#include <CosTransactions.hh>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"

namespace ZV_Resources {

// One local transaction. begin, commit and rollback run on the thread of
// the call that needs them; each throws DatabaseError when it fails (commit
// with the kinds above; rollback's failures are ignored: the database drops
// an unfinished transaction of a lost connection). interrupt (may be empty)
// is called from another thread while a servant holds the transaction, to
// stop the statement it runs.
//
// The two-phase callables (all empty for a transaction that cannot
// prepare): registered is called by start right after the registration,
// with the recovery coordinator the coordinator gave, and begins the local
// transaction itself when begin is empty; prepare returns the vote as the
// table above says; commit_prepared and rollback_prepared end a prepared
// transaction, and may raise CosTransactions::HeuristicRollback or
// HeuristicHazard (any other exception counts as HeuristicHazard).
struct LocalTransaction {
  std::function<void()> begin;
  std::function<void()> commit;
  std::function<void()> rollback;
  std::function<void()> interrupt;
  std::function<void(CosTransactions::RecoveryCoordinator_ptr)> registered;
  std::function<CosTransactions::Vote()> prepare;
  std::function<void()> commit_prepared;
  std::function<void()> rollback_prepared;
};

enum class Outcome { committed, rolled_back, unknown };

class LocalTransactionResource : public virtual POA_CosTransactions::Resource,
                                 public virtual ZV_CORBA::RefCountedServant {
 public:
  // Takes `transaction` and `ended` (called once with the outcome, then
  // dropped). The local transaction is not begun yet.
  LocalTransactionResource(LocalTransaction transaction, std::function<void(Outcome)> ended);

  // The calling thread takes the transaction for a servant's work, waiting
  // while another thread holds it. False (nothing taken) when it is over or
  // ending, or can only roll back: the work cannot count any more.
  bool acquire() ZV_EXCLUDES(m_mutex);
  // Gives the transaction back; the holder only. Performs the rollback
  // that a completion asked for meanwhile.
  void release() ZV_EXCLUDES(m_mutex);
  // The holder's work failed: the transaction can only roll back now.
  void doom() ZV_EXCLUDES(m_mutex);

  // The holder begins the local transaction, activates this resource in
  // `poa` (duplicated; under `object_id` when not empty, for a POA with
  // user ids) and registers it with `coordinator` (not kept). On
  // failure the local transaction is rolled back (if it was begun), the
  // resource ends (`ended` called, the hold given up) and the caller gets:
  // CORBA::TRANSIENT (COMPLETED_NO) when the database could not begin;
  // CORBA::TRANSACTION_ROLLEDBACK when the transaction is over or refuses
  // registrations (Inactive, OBJECT_NOT_EXIST, TRANSACTION_ROLLEDBACK);
  // any other exception of the POA or the coordinator as it came.
  void start(PortableServer::POA_ptr poa, CosTransactions::Coordinator_ptr coordinator,
             const std::string& object_id = "") ZV_EXCLUDES(m_mutex);

  // Where the local transaction stands, for a resource that answers for
  // its outcome (LastTransactionResource): open (not completing yet, or a
  // rollback waits for its holder), completing (a commit or rollback runs
  // now, or prepared), or its end. Takes m_mutex.
  enum class Progress { open, completing, committed, rolled_back, unknown };
  Progress progress() ZV_EXCLUDES(m_mutex);

  // CosTransactions::Resource, as described above.
  CosTransactions::Vote prepare() override ZV_EXCLUDES(m_mutex);
  void rollback() override ZV_EXCLUDES(m_mutex);
  void commit() override;
  void commit_one_phase() override ZV_EXCLUDES(m_mutex);
  void forget() override ZV_EXCLUDES(m_mutex);

 protected:
  ~LocalTransactionResource() override;

 private:
  enum class State {
    fresh,
    active,
    completing,
    prepared,
    committed,
    rolled_back,
    unknown,
    heuristic_rollback,
  };

  // Ends a prepared transaction with `callable` (commit_prepared or
  // rollback_prepared) and records the outcome; rethrows a heuristic.
  void complete_prepared(const std::function<void()>& callable, Outcome outcome)
      ZV_EXCLUDES(m_mutex);

  // Rolls back (failures ignored) and ends as rolled back. Called with
  // m_state set to completing by the caller, without the lock.
  void roll_back_and_end() ZV_EXCLUDES(m_mutex);
  // Records `outcome`, wakes the waiters, calls `ended` and deactivates
  // (not for unknown). Without the lock.
  void end(Outcome outcome) ZV_EXCLUDES(m_mutex);
  // Leaves the POA, if activated. Without the lock.
  void deactivate() ZV_EXCLUDES(m_mutex);
  // Calls (a copy of) the interrupt callable, failures ignored, as the
  // protocol above says: m_mutex held on entry and on return, released
  // during the call. A servant holds the transaction.
  void interrupt_holder() ZV_REQUIRES(m_mutex);
  // Waits, with `lock` holding m_mutex, until no interrupt callable runs,
  // or interrupt_wait has passed.
  void wait_interrupts(ZV_MutexUniqueLock& lock) ZV_REQUIRES(m_mutex);
  // Waits, with `lock` holding m_mutex, while a completion runs on another
  // thread.
  void wait_completion(ZV_MutexUniqueLock& lock) ZV_REQUIRES(m_mutex);

  const bool m_two_phase;  // the transaction has the two-phase callables
  // Set at construction; used by the thread that holds the transaction or
  // completes it (never both at once), interrupt by any thread while held.
  LocalTransaction m_transaction;
  std::function<void(Outcome)> m_ended;
  PortableServer::POA_var m_poa;  // set by start, before registration
  // Where it is active, once activated (set by start, before registration).
  std::optional<PortableServer::ObjectId> m_id;

  // How long the holder's release waits for interrupts still being sent.
  static constexpr std::chrono::seconds interrupt_wait{5};

  // Innermost: nothing else is locked, nor any callable called, while it
  // is held. Guards the fields below.
  ZV_Mutex m_mutex;
  std::condition_variable_any m_changed;  // waited on with m_mutex
  State m_state ZV_GUARDED_BY(m_mutex) = State::fresh;
  bool m_held ZV_GUARDED_BY(m_mutex) = false;              // a servant holds the transaction
  bool m_doomed ZV_GUARDED_BY(m_mutex) = false;            // it can only roll back
  bool m_rollback_pending ZV_GUARDED_BY(m_mutex) = false;  // the holder's release rolls back
  bool m_forgotten ZV_GUARDED_BY(m_mutex) = false;
  int m_interrupts ZV_GUARDED_BY(m_mutex) = 0;  // interrupt callables running without the lock
};

}  // namespace ZV_Resources

#endif
