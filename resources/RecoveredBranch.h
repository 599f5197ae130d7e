// ZV_Resources::RecoveredBranch: the default servant of a two-phase
// ConnectionPool's POA (persistent, user ids, RETAIN with a default
// servant). Live resources are active there under their gids; a request
// for any other object id -- a branch prepared by an earlier run of this
// process, asked by its coordinator's retried commit or rollback -- comes
// here. The object id (from PortableServer::Current) must parse as a gid
// of the pool (BranchName, this node and branch qualifier), else
// OBJECT_NOT_EXIST; a pool that is gone answers TRANSIENT.
//
// It knows the gid only (not the transaction id PostgreSQL gave the
// branch), and asks the database at every call (PostgresBranches says how):
//
//   prepare           VoteCommit while the branch is prepared, else
//                     VoteRollback
//   commit,           COMMIT PREPARED; gone: committed, or HeuristicRollback
//   commit_one_phase    when its recovery row is still there
//   rollback          ROLLBACK PREPARED; gone: fine
//   forget            deletes the recovery row
//
// A database that cannot be reached: TRANSIENT (asked again later).
// Thread-safe: it keeps nothing that changes.
#ifndef ZV_RESOURCES_RECOVERED_BRANCH_H
#define ZV_RESOURCES_RECOVERED_BRANCH_H

#include <CosTransactions.hh>

#include <memory>

#include "platform/base/RefCounted.h"
#include "resources/BranchName.h"
#include "resources/PostgresBranches.h"

namespace ZV_Resources {

class RecoveredBranch : public virtual POA_CosTransactions::Resource,
                        public virtual ZV_CORBA::RefCountedServant {
 public:
  // Keeps `branches` weakly and `current` (the ORB's POACurrent,
  // duplicated).
  RecoveredBranch(std::weak_ptr<PostgresBranches> branches, PortableServer::Current_ptr current);

  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

 protected:
  ~RecoveredBranch() override = default;

 private:
  // The pool's branches and the name of the branch this request is for;
  // raises as said above.
  std::shared_ptr<PostgresBranches> target(std::optional<BranchName>& name) const;

  const std::weak_ptr<PostgresBranches> m_branches;
  const PortableServer::Current_var m_current;
};

}  // namespace ZV_Resources

#endif
