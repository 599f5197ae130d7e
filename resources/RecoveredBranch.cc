#include "resources/RecoveredBranch.h"

namespace ZV_Resources {

RecoveredBranch::RecoveredBranch(std::shared_ptr<PostgresBranches> branches, BranchName name,
                                 PortableServer::POA_ptr poa)
    : m_branches(std::move(branches)),
      m_name(std::move(name)),
      m_poa(PortableServer::POA::_duplicate(poa)) {}

void RecoveredBranch::deactivate() {
  try {
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(m_name.gid().c_str());
    m_poa->deactivate_object(id.in());
  } catch (const CORBA::Exception&) {
  }
}

CosTransactions::Vote RecoveredBranch::prepare() {
  bool prepared = false;
  try {
    prepared = m_branches->is_prepared(m_name);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  if (prepared) return CosTransactions::VoteCommit;
  deactivate();
  return CosTransactions::VoteRollback;
}

void RecoveredBranch::commit() {
  try {
    m_branches->commit_prepared(m_name);
  } catch (const CosTransactions::HeuristicRollback&) {
    throw;  // kept (the row stays) until forget
  }
  deactivate();
}

void RecoveredBranch::commit_one_phase() {
  try {
    m_branches->commit_prepared(m_name);
  } catch (const CosTransactions::HeuristicRollback&) {
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_YES);
  }
  deactivate();
}

void RecoveredBranch::rollback() {
  m_branches->rollback_prepared(m_name);
  deactivate();
}

void RecoveredBranch::forget() {
  try {
    m_branches->forget(m_name);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  deactivate();
}

}  // namespace ZV_Resources
