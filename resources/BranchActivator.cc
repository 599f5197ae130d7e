/*
 * Makes servants on demand for branches named by an object id, holding the branch store only
 * weakly so that the activator does not keep it alive. The reference that incarnate() hands to the
 * POA is the one etherealize() drops.
 */
#include "resources/BranchActivator.h"

#include "resources/RecoveredBranch.h"

namespace ZV_Resources {

BranchActivator::BranchActivator(std::weak_ptr<PostgresBranches> branches)
    : m_branches(std::move(branches)) {}

PortableServer::Servant BranchActivator::incarnate(const PortableServer::ObjectId& oid,
                                                   PortableServer::POA_ptr adapter) {
  std::shared_ptr<PostgresBranches> branches = m_branches.lock();
  if (!branches) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  // The length is checked before the id is copied or parsed.
  if (oid.length() == 0 || oid.length() > BranchName::max_gid) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  }
  const std::string gid(reinterpret_cast<const char*>(oid.get_buffer()), oid.length());
  std::optional<BranchName> name = BranchName::parse(gid);
  if (!name || !branches->ours(*name)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  return new RecoveredBranch(std::move(branches), std::move(*name), adapter);
}

void BranchActivator::etherealize(const PortableServer::ObjectId&, PortableServer::POA_ptr,
                                  PortableServer::Servant servant, CORBA::Boolean,
                                  CORBA::Boolean remaining_activations) {
  // While other activations remain, the same servant still serves another id, so its reference
  // must stay.
  if (!remaining_activations) servant->_remove_ref();
}

}  // namespace ZV_Resources
