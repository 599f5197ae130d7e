/*
 * Plays the superior side of a distributed transaction inside the test's ORB. ForeignSuperior
 * activates a recovery servant and a coordinator servant and builds a propagation context that
 * names the coordinator. A subordinate given that context calls register_resource and receives the
 * recovery reference, on which it can later call replay_completion. The test steers both answers
 * through atomics, which it may change while the ORB's threads are serving calls.
 */
#include "tests/support/ForeignSuperior.h"

#include <cstring>

namespace ZV_Test {

CosTransactions::Status SuperiorRecovery::replay_completion(CosTransactions::Resource_ptr) {
  ++replays;
  if (hook) hook();
  // Read after the hook, so a hook, or a test that holds the call there, can still choose the
  // answer.
  const Fault f = fault;
  raise_fault(f);
  return status;
}

CosTransactions::Resource_ptr SuperiorCoordinator::resource() {
  // Duplicating under the lock keeps a concurrent registration from releasing the old reference
  // while it is being copied.
  std::lock_guard<std::mutex> lock(m_mutex);
  return CosTransactions::Resource::_duplicate(m_resource.in());
}

CosTransactions::RecoveryCoordinator_ptr SuperiorCoordinator::register_resource(
    CosTransactions::Resource_ptr r) {
  // Counted before the answer is chosen, so refused and hanging calls show here but not in
  // registrations: one refusal followed by one acceptance gives 2 and 1.
  ++register_calls;
  switch (registration.load()) {
    case Registration::Accept:
      break;
    case Registration::TransactionRolledBack:
      throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
    case Registration::Inactive:
      throw CosTransactions::Inactive();
    case Registration::CommFailure:
      // COMPLETED_MAYBE leaves the caller unsure whether it was registered, though nothing is kept
      // here; the rollback answer above says COMPLETED_NO.
      throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE);
    case Registration::Hang:
      // The wait's result is ignored: whether released or timed out, the call goes on to accept.
      m_release.wait(std::chrono::seconds(20));
      break;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The caller owns the argument, so keeping it needs a reference of its own; the assignment
    // releases the one held before.
    m_resource = CosTransactions::Resource::_duplicate(r);
  }
  // Raised once the resource is stored, so a test that sees the count rise can fetch it with
  // resource().
  ++registrations;
  return CosTransactions::RecoveryCoordinator::_duplicate(m_recovery.in());
}

#define ZV_NOT_USED { throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO); }
CosTransactions::Status SuperiorCoordinator::get_status() ZV_NOT_USED
CosTransactions::Status SuperiorCoordinator::get_parent_status() ZV_NOT_USED
CosTransactions::Status SuperiorCoordinator::get_top_level_status() ZV_NOT_USED
CORBA::Boolean SuperiorCoordinator::is_same_transaction(CosTransactions::Coordinator_ptr) ZV_NOT_USED
CORBA::Boolean SuperiorCoordinator::is_related_transaction(CosTransactions::Coordinator_ptr) ZV_NOT_USED
CORBA::Boolean SuperiorCoordinator::is_ancestor_transaction(CosTransactions::Coordinator_ptr) ZV_NOT_USED
CORBA::Boolean SuperiorCoordinator::is_descendant_transaction(CosTransactions::Coordinator_ptr) ZV_NOT_USED
CORBA::Boolean SuperiorCoordinator::is_top_level_transaction() ZV_NOT_USED
CORBA::ULong SuperiorCoordinator::hash_transaction() ZV_NOT_USED
CORBA::ULong SuperiorCoordinator::hash_top_level_tran() ZV_NOT_USED
void SuperiorCoordinator::register_synchronization(CosTransactions::Synchronization_ptr) ZV_NOT_USED
void SuperiorCoordinator::register_subtran_aware(CosTransactions::SubtransactionAwareResource_ptr) ZV_NOT_USED
void SuperiorCoordinator::rollback_only() ZV_NOT_USED
char* SuperiorCoordinator::get_transaction_name() ZV_NOT_USED
CosTransactions::Control_ptr SuperiorCoordinator::create_subtransaction() ZV_NOT_USED
CosTransactions::PropagationContext* SuperiorCoordinator::get_txcontext() ZV_NOT_USED
#undef ZV_NOT_USED

ForeignSuperior::ForeignSuperior(TestOrb& orb, const std::string& tid, CORBA::ULong timeout,
                                 CORBA::Long format_id)
    : m_recovery(new SuperiorRecovery) {
  // The recovery servant comes first because the coordinator takes its reference at construction.
  CORBA::Object_var robj = orb.activate(m_recovery);
  CosTransactions::RecoveryCoordinator_var rref =
      CosTransactions::RecoveryCoordinator::_narrow(robj.in());
  m_coordinator = new SuperiorCoordinator(rref.in());
  CORBA::Object_var cobj = orb.activate(m_coordinator);
  m_context.timeout = timeout;
  m_context.current.coord = CosTransactions::Coordinator::_narrow(cobj.in());
  m_context.current.term = CosTransactions::Terminator::_nil();
  m_context.current.otid.formatID = format_id;
  m_context.current.otid.bqual_length = 0;
  // The length is set first, since it makes the buffer that memcpy fills. A tid of "abc" gives 3
  // octets without a terminating zero, and zero bytes inside a tid are kept.
  m_context.current.otid.tid.length(static_cast<CORBA::ULong>(tid.size()));
  std::memcpy(m_context.current.otid.tid.get_buffer(), tid.data(), tid.size());
  m_context.parents.length(0);
}

ForeignSuperior::~ForeignSuperior() {
  // Opens the gate while the coordinator is sure to exist, as a hanging call waits on a member of
  // it. The counts taken by `new` are dropped only then.
  m_coordinator->release();
  m_coordinator->_remove_ref();
  m_recovery->_remove_ref();
}

}  // namespace ZV_Test
