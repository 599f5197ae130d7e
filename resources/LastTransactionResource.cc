/*
 * Tells the coordinator how a one-phase commit ended, from the state the base class keeps in
 * memory and, only when that is unknown, from the outcome table.
 */
#include "resources/LastTransactionResource.h"

namespace ZV_Resources {

LastTransactionResource::LastTransactionResource(LocalTransaction transaction,
                                                 std::function<void(Outcome)> ended,
                                                 std::shared_ptr<const OutcomeTable> table,
                                                 std::string name)
    : LocalTransactionResource(std::move(transaction), std::move(ended)),
      m_table(std::move(table)),
      m_name(std::move(name)) {}

CosTransactions::Status LastTransactionResource::outcome() {
  switch (progress()) {
    case Progress::committed:
      return CosTransactions::StatusCommitted;
    case Progress::rolled_back:
      return CosTransactions::StatusRolledBack;
    case Progress::completing:
      return CosTransactions::StatusUnknown;
    case Progress::open:
      // The coordinator asks only after it sent commit_one_phase; a
      // transaction still open has not seen it, and rolling it back now
      // makes the answer final.
      rollback();
      // Progress is read again because rollback() returns early while a servant holds the
      // resource: the state is then still open, and release() rolls back later.
      return progress() == Progress::rolled_back ? CosTransactions::StatusRolledBack
                                                 : CosTransactions::StatusUnknown;
    case Progress::unknown:
      break;
  }
  // The row commits together with the work, so a missing row means the work was not kept.
  try {
    return m_table->committed(m_name) ? CosTransactions::StatusCommitted
                                      : CosTransactions::StatusRolledBack;
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

void LastTransactionResource::forget_outcome() {
  try {
    m_table->forget(m_name);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  // Runs after the delete, so a DatabaseError there leaves the resource active for another call;
  // for known outcomes end() has already deactivated it.
  if (progress() == Progress::unknown) forget();
}

}  // namespace ZV_Resources
