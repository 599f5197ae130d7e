/*
 * Provides resources, a last resource and synchronizations whose behaviour a test sets in their
 * fields. Each operation first records its call, then runs the test's hook or action, and raises
 * its fault, where it has one, after that; a call that fails is therefore on record too.
 * raise_fault turns a Fault into the matching exception.
 */
#include "tests/support/Participants.h"

#include <stdexcept>

namespace ZV_Test {

// A Fault value without a case falls out of the switch and raises nothing, just like None, so a
// new value needs a case here.
void raise_fault(Fault fault) {
  switch (fault) {
    case Fault::None: return;
    case Fault::HeuristicCommit: throw CosTransactions::HeuristicCommit();
    case Fault::HeuristicRollback: throw CosTransactions::HeuristicRollback();
    case Fault::HeuristicHazard: throw CosTransactions::HeuristicHazard();
    case Fault::HeuristicMixed: throw CosTransactions::HeuristicMixed();
    case Fault::NotPrepared: throw CosTransactions::NotPrepared();
    case Fault::ObjectNotExist: throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    case Fault::TransactionRolledBack:
      throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_YES);
    case Fault::CommFailure: throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE);
    case Fault::Unknown: throw CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
    case Fault::BadInvOrder: throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
    case Fault::CxxException: throw std::runtime_error("test participant failure");
  }
}

std::string status_name(CosTransactions::Status status) {
  // Indexed by the numeric value of Status, so the order must follow the IDL enum: StatusCommitted
  // is 3. A value past the table, say 12, gives "Status12".
  static const char* const names[] = {
      "StatusActive",    "StatusMarkedRollback", "StatusPrepared",  "StatusCommitted",
      "StatusRolledBack", "StatusUnknown",       "StatusNoTransaction", "StatusPreparing",
      "StatusCommitting", "StatusRollingBack"};
  const unsigned i = static_cast<unsigned>(status);
  return i < sizeof names / sizeof names[0] ? names[i] : "Status" + std::to_string(i);
}

void TestResource::enter(const char* op) {
  m_log.add(m_name + "." + op);
  hook(op);
}

CosTransactions::Vote TestResource::prepare() {
  enter("prepare");
  // The fault wins over the vote, which is returned only when nothing is raised.
  raise_fault(on_prepare);
  return vote;
}

void TestResource::rollback() {
  enter("rollback");
  raise_fault(on_rollback);
}

void TestResource::commit() {
  enter("commit");
  raise_fault(on_commit);
}

// Replaces answers not yet given. After answer({Fault::CommFailure, StatusUnknown},
// StatusCommitted) the first outcome raises COMM_FAILURE, the second returns StatusUnknown and
// later ones StatusCommitted.
void TestLastResource::answer(std::vector<Answer> answers, CosTransactions::Status settled) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers.assign(answers.begin(), answers.end());
  m_settled = settled;
}

CosTransactions::Status TestLastResource::outcome() {
  // Runs before the lock is taken, so a hook may call answer without a deadlock, and what it sets
  // already counts for this call.
  enter("outcome");
  Answer a;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answers.empty()) return m_settled;
    a = m_answers.front();
    m_answers.pop_front();
  }
  if (const Fault* f = std::get_if<Fault>(&a)) {
    raise_fault(*f);
    return m_settled;
  }
  return std::get<CosTransactions::Status>(a);
}

void TestLastResource::forget_outcome() { enter("forget_outcome"); }

void TestResource::commit_one_phase() {
  enter("commit_one_phase");
  raise_fault(on_commit_one_phase);
}

void TestResource::forget() {
  enter("forget");
  raise_fault(on_forget);
}

void TestSynchronization::before_completion() {
  m_log.add(m_name + ".before_completion");
  if (before_action) before_action();
  raise_fault(on_before);
}

void TestSynchronization::after_completion(CosTransactions::Status status) {
  m_log.add(m_name + ".after_completion(" + status_name(status) + ")");
  if (after_action) after_action();
  raise_fault(on_after);
}

}  // namespace ZV_Test
