// ZV_Resources::RecoveredBranch: the Resource of a branch of a
// ConnectionPool in two-phase mode that this process did not prepare in
// its current run (it restarted meanwhile): the BranchActivator makes one
// when a request comes for a gid of the pool that no live resource
// serves. It knows the gid only (not the transaction id PostgreSQL gave
// it), and asks the database at every call (PostgresBranches says how):
//
//   prepare           VoteCommit while the branch is prepared, else
//                     VoteRollback
//   commit,           COMMIT PREPARED; gone: committed, or HeuristicRollback
//   commit_one_phase    when its recovery row is still there
//   rollback          ROLLBACK PREPARED; gone: fine
//   forget            deletes the recovery row
//
// A database that cannot be reached: TRANSIENT (asked again later). After
// a completion the servant deactivates itself; the next request makes a
// new one. Thread-safe: it keeps nothing that changes.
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
  // Keeps `branches` (shared) and the name; `poa` (duplicated) is where
  // the servant is active under the gid.
  RecoveredBranch(std::shared_ptr<PostgresBranches> branches, BranchName name,
                  PortableServer::POA_ptr poa);

  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

 protected:
  ~RecoveredBranch() override = default;

 private:
  // Leaves the POA (failures ignored: gone already, or the POA is ending).
  void deactivate();

  const std::shared_ptr<PostgresBranches> m_branches;
  const BranchName m_name;
  const PortableServer::POA_var m_poa;
};

}  // namespace ZV_Resources

#endif
