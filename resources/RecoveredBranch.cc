/*
 * Resolves each request to a branch name and a locked PostgresBranches through target(), then lets
 * the database decide the answer. The methods differ in the call they make and in how its
 * exceptions are translated for the coordinator.
 */
#include "resources/RecoveredBranch.h"

namespace ZV_Resources {

RecoveredBranch::RecoveredBranch(std::weak_ptr<PostgresBranches> branches,
                                 PortableServer::Current_ptr current)
    : m_branches(std::move(branches)), m_current(PortableServer::Current::_duplicate(current)) {}

// Fills `name` as a side effect: on a normal return it holds a value, so callers dereference it
// unchecked. The returned pointer keeps the branches alive while the caller uses them.
std::shared_ptr<PostgresBranches> RecoveredBranch::target(std::optional<BranchName>& name) const {
  std::shared_ptr<PostgresBranches> branches = m_branches.lock();
  if (!branches) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  PortableServer::ObjectId_var oid = m_current->get_object_id();
  if (oid->length() == 0 || oid->length() > BranchName::max_gid) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  }
  const std::string gid(reinterpret_cast<const char*>(oid->get_buffer()), oid->length());
  name = BranchName::parse(gid);
  if (!name || !branches->ours(*name)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  return branches;
}

CosTransactions::Vote RecoveredBranch::prepare() {
  std::optional<BranchName> name;
  std::shared_ptr<PostgresBranches> branches = target(name);
  try {
    return branches->is_prepared(*name) ? CosTransactions::VoteCommit
                                        : CosTransactions::VoteRollback;
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

void RecoveredBranch::commit() {
  std::optional<BranchName> name;
  // The call to target() is sequenced before its argument (C++17), so `name` is filled before
  // *name is read.
  target(name)->commit_prepared(*name);
}

void RecoveredBranch::commit_one_phase() {
  std::optional<BranchName> name;
  std::shared_ptr<PostgresBranches> branches = target(name);
  try {
    branches->commit_prepared(*name);
  } catch (const CosTransactions::HeuristicRollback&) {
    // HeuristicRollback is not among the exceptions commit_one_phase declares in IDL, so the
    // rollback is reported by the standard system exception.
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_YES);
  }
}

void RecoveredBranch::rollback() {
  std::optional<BranchName> name;
  target(name)->rollback_prepared(*name);
}

void RecoveredBranch::forget() {
  std::optional<BranchName> name;
  std::shared_ptr<PostgresBranches> branches = target(name);
  try {
    branches->forget(*name);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

}  // namespace ZV_Resources
