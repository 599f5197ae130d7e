// ZV_Resources::BranchActivator: the servant activator of a two-phase
// ConnectionPool's POA (persistent, user ids). Live resources are active
// there under their gids; a request for any other object id -- a branch
// prepared by an earlier run of this process, asked by its coordinator's
// retried commit or rollback -- comes here, and gets a RecoveredBranch
// when the id parses as a gid of this pool (BranchName, this node and
// branch qualifier). Anything else is OBJECT_NOT_EXIST; a pool that is
// gone answers TRANSIENT.
//
// Thread-safe: it keeps a weak reference only.
#ifndef ZV_RESOURCES_BRANCH_ACTIVATOR_H
#define ZV_RESOURCES_BRANCH_ACTIVATOR_H

#include <omniORB4/CORBA.h>

#include <memory>

#include "platform/base/RefCounted.h"
#include "resources/PostgresBranches.h"

namespace ZV_Resources {

class BranchActivator : public virtual POA_PortableServer::ServantActivator,
                        public virtual ZV_CORBA::RefCountedServant {
 public:
  explicit BranchActivator(std::weak_ptr<PostgresBranches> branches);

  // A new RecoveredBranch (its reference passes to the POA).
  PortableServer::Servant incarnate(const PortableServer::ObjectId& oid,
                                    PortableServer::POA_ptr adapter) override;
  // Drops the POA's reference to `servant`.
  void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA_ptr adapter,
                   PortableServer::Servant servant, CORBA::Boolean cleanup_in_progress,
                   CORBA::Boolean remaining_activations) override;

 protected:
  ~BranchActivator() override = default;

 private:
  const std::weak_ptr<PostgresBranches> m_branches;
};

}  // namespace ZV_Resources

#endif
