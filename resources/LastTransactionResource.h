// ZV_Resources::LastTransactionResource: the resource of one local
// transaction of a database that cannot prepare (SQLite), in a pool whose
// resources are committed last (ConnectionPool::Options::last_resource):
// a LocalTransactionResource that is also a ZV_OTS_Vesk::LastResource, so
// that a two-phase coordinator commits it in one phase after every other
// resource prepared, and asks it for the outcome when it lost the answer.
//
// Its local transaction commits through OutcomeTable::transaction (the
// work and the outcome's row together). It is active in the pool's
// persistent POA under the transaction's name (OutcomeTable), so that its
// reference stays the same across runs; once it has ended and left the
// POA, the POA's default servant (RecordedOutcome) answers for it from the
// table.
//
//   outcome()         committed: StatusCommitted. Rolled back:
//                     StatusRolledBack. Commit under way: StatusUnknown.
//                     Still open (commit_one_phase never arrived, or not
//                     yet): rolled back now, as rollback() does, then
//                     StatusRolledBack -- a later commit_one_phase finds
//                     it rolled back, so the answer stands -- or
//                     StatusUnknown while a servant still holds it (its
//                     release rolls back). Commit outcome unknown (the
//                     connection died in the commit): the row, read on a
//                     connection of its own, says; a database that cannot
//                     be read raises TRANSIENT (ask again).
//   forget_outcome()  deletes the row (TRANSIENT when the database cannot
//                     be reached) and, after an unknown outcome, forgets
//                     it (the resource leaves the POA).
//
// Thread-safe, as LocalTransactionResource: outcome() reads its state under
// that class's lock and calls the database without it.
#ifndef ZV_RESOURCES_LAST_TRANSACTION_RESOURCE_H
#define ZV_RESOURCES_LAST_TRANSACTION_RESOURCE_H

#include <ZV_OTS_Vesk.hh>

#include <functional>
#include <memory>
#include <string>

#include "resources/LocalTransactionResource.h"
#include "resources/OutcomeTable.h"

namespace ZV_Resources {

class LastTransactionResource : public LocalTransactionResource,
                                public virtual POA_ZV_OTS_Vesk::LastResource {
 public:
  // As LocalTransactionResource; keeps `table` (shared) and `name`, the
  // transaction's name there.
  LastTransactionResource(LocalTransaction transaction, std::function<void(Outcome)> ended,
                          std::shared_ptr<const OutcomeTable> table, std::string name);

  CosTransactions::Status outcome() override;
  void forget_outcome() override;

 protected:
  ~LastTransactionResource() override = default;

 private:
  const std::shared_ptr<const OutcomeTable> m_table;
  const std::string m_name;
};

}  // namespace ZV_Resources

#endif
