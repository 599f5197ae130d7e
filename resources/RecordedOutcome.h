// ZV_Resources::RecordedOutcome: the default servant of a ConnectionPool's
// POA whose resources are committed last (Options::last_resource;
// persistent, user ids, RETAIN with a default servant). Live resources
// (LastTransactionResource) are active there under their transactions'
// names; a request for any other object id -- a transaction that ended in
// this run, or one of an earlier run of this process -- comes here. The
// object id (from PortableServer::Current) must be a valid name
// (OutcomeTable::valid: bounded, lower-case hex), else OBJECT_NOT_EXIST.
// Such a transaction is not in progress in this process, so its row in the
// outcome table says everything:
//
//   outcome           the row there: StatusCommitted; else StatusRolledBack
//   forget_outcome    deletes the row
//   commit_one_phase  the row there: returns; else TRANSACTION_ROLLEDBACK
//   rollback          the row there: HeuristicCommit; else returns
//   prepare           VoteRollback (a local transaction cannot prepare)
//   commit            NotPrepared
//   forget            nothing to forget
//
// A database that cannot be read: TRANSIENT (asked again later); a pool
// that is gone: TRANSIENT too. Thread-safe: it keeps nothing that changes.
#ifndef ZV_RESOURCES_RECORDED_OUTCOME_H
#define ZV_RESOURCES_RECORDED_OUTCOME_H

#include <ZV_OTS_Vesk.hh>

#include <memory>
#include <string>

#include "platform/base/RefCounted.h"
#include "resources/OutcomeTable.h"

namespace ZV_Resources {

class RecordedOutcome : public virtual POA_ZV_OTS_Vesk::LastResource,
                        public virtual ZV_CORBA::RefCountedServant {
 public:
  // Keeps `table` weakly and `current` (the ORB's POACurrent, duplicated).
  RecordedOutcome(std::weak_ptr<const OutcomeTable> table, PortableServer::Current_ptr current);

  CosTransactions::Status outcome() override;
  void forget_outcome() override;
  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

 protected:
  ~RecordedOutcome() override = default;

 private:
  // Whether the row of this request's object id is there; raises as said
  // above.
  bool committed() const;

  const std::weak_ptr<const OutcomeTable> m_table;
  const PortableServer::Current_var m_current;
};

}  // namespace ZV_Resources

#endif
