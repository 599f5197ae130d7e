/*
 * Answers each request from the outcome table alone. The id of the request being served becomes a
 * checked name, the weakly held table is locked for the length of the call, and the presence of a
 * row decides the reply. outcome, rollback and commit_one_phase share committed() for this, while
 * methods whose answer is fixed still check the name, so that a malformed id gets OBJECT_NOT_EXIST
 * instead of a vote or NotPrepared.
 */
#include "resources/RecordedOutcome.h"

namespace ZV_Resources {

namespace {

// The name this request's object id spells; OBJECT_NOT_EXIST unless valid.
std::string requested_name(PortableServer::Current_ptr current) {
  PortableServer::ObjectId_var oid = current->get_object_id();
  // The length is bounded before the bytes are copied, so an oversized id never becomes a string.
  if (oid->length() == 0 || oid->length() > OutcomeTable::max_name) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  }
  // An object id is a counted octet sequence without a terminating null, hence the explicit
  // length.
  std::string name(reinterpret_cast<const char*>(oid->get_buffer()), oid->length());
  if (!OutcomeTable::valid(name)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  return name;
}

}  // namespace

RecordedOutcome::RecordedOutcome(std::weak_ptr<const OutcomeTable> table,
                                 PortableServer::Current_ptr current)
    : m_table(std::move(table)), m_current(PortableServer::Current::_duplicate(current)) {}

bool RecordedOutcome::committed() const {
  const std::string name = requested_name(m_current.in());
  std::shared_ptr<const OutcomeTable> table = m_table.lock();
  if (!table) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  try {
    // A failed read must leave as TRANSIENT: returning false here would tell the caller that the
    // transaction rolled back.
    return table->committed(name);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

CosTransactions::Status RecordedOutcome::outcome() {
  return committed() ? CosTransactions::StatusCommitted : CosTransactions::StatusRolledBack;
}

void RecordedOutcome::forget_outcome() {
  const std::string name = requested_name(m_current.in());
  std::shared_ptr<const OutcomeTable> table = m_table.lock();
  if (!table) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  try {
    table->forget(name);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

CosTransactions::Vote RecordedOutcome::prepare() {
  static_cast<void>(requested_name(m_current.in()));
  return CosTransactions::VoteRollback;
}

void RecordedOutcome::rollback() {
  if (committed()) throw CosTransactions::HeuristicCommit();
}

void RecordedOutcome::commit() {
  static_cast<void>(requested_name(m_current.in()));
  throw CosTransactions::NotPrepared();
}

void RecordedOutcome::commit_one_phase() {
  // Returning normally is the success answer, so a missing row has to be raised.
  if (!committed()) throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_YES);
}

void RecordedOutcome::forget() { static_cast<void>(requested_name(m_current.in())); }

}  // namespace ZV_Resources
