/*
 * Carries out the transaction operations on the calling thread's ThreadTransaction; the object
 * itself holds only its settings, the ORB and a cached factory. begin obtains a Control from the
 * factory and stores it on the thread. commit and rollback first take the Control off the thread
 * and then call its Terminator, while rollback_only, get_status and get_transaction_name leave it
 * in place and go through the Coordinator. The mutex covers only the ORB pointer and the factory,
 * since no other thread touches the association.
 */
#include "platform/ots/TransactionCurrent.h"

#include "platform/base/ZV_Mutex.h"
#include "platform/orb/ZV_ORB.h"
#include "platform/ots/ServiceTransaction.h"
#include "platform/ots/ThreadTransaction.h"

namespace ZV_OTS {

TransactionCurrent::TransactionCurrent(ZV_CORBA::ZV_ORB* orb, CORBA::ULong default_timeout,
                                       bool propagate)
    : m_default_timeout(default_timeout), m_propagate(propagate), m_orb(orb) {}

TransactionCurrent::~TransactionCurrent() = default;

void TransactionCurrent::detach() {
  ZV_MutexLock lock(m_mutex);
  m_orb = nullptr;
  m_factory = CosTransactions::TransactionFactory::_nil();
}

// Returns a new reference to the factory, from the cache if it is there. Otherwise it duplicates
// the ORB under the lock and resolves the name without it, because resolving may call out and the
// mutex is meant to be innermost.
CosTransactions::TransactionFactory_ptr TransactionCurrent::factory() {
  ZV_CORBA::ZV_ORB_var orb;
  {
    ZV_MutexLock lock(m_mutex);
    if (!CORBA::is_nil(m_factory.in())) {
      return CosTransactions::TransactionFactory::_duplicate(m_factory.in());
    }
    if (!m_orb) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    // The duplicate keeps the ORB alive during the lookup even if detach() runs meanwhile.
    orb = ZV_CORBA::ZV_ORB::_duplicate(m_orb);
  }
  CosTransactions::TransactionFactory_var found =
      ZV_CORBA::initial_reference<CosTransactions::TransactionFactory>(orb.in(),
                                                                       "TransactionFactory");
  if (CORBA::is_nil(found.in())) throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  ZV_MutexLock lock(m_mutex);
  // Two threads may resolve at the same time; the first to get here fills the cache and the other
  // still returns the reference it found.
  if (CORBA::is_nil(m_factory.in())) m_factory = CosTransactions::TransactionFactory::_duplicate(found.in());
  return found._retn();
}

void TransactionCurrent::begin() {
  ThreadTransaction& t = ThreadTransaction::current();
  if (!CORBA::is_nil(t.control())) throw CosTransactions::SubtransactionsUnavailable();
  CosTransactions::TransactionFactory_var f = factory();
  // A time-out the thread has set wins even when it is 0: with a default of 30, a thread that
  // called set_timeout(0) creates its transaction with 0, not 30.
  CosTransactions::Control_var control =
      f->create(t.has_timeout() ? t.timeout() : m_default_timeout);
  // Reached only when create succeeded, so a failed begin leaves the thread without a transaction.
  // The thread keeps its own duplicate and the _var releases the original.
  t.set(control.in(), m_propagate);
}

CosTransactions::Terminator_ptr TransactionCurrent::take_terminator() {
  // The association ends before anything can fail, which is how commit and rollback leave the
  // thread without a transaction even when they throw.
  CosTransactions::Control_var control = ThreadTransaction::current().take();
  if (CORBA::is_nil(control.in())) throw CosTransactions::NoTransaction();
  CosTransactions::Terminator_var term;
  try {
    term = terminator_of(control.in());
  } catch (const CosTransactions::Unavailable&) {
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  }
  if (CORBA::is_nil(term.in())) throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  return term._retn();
}

void TransactionCurrent::commit(CORBA::Boolean report_heuristics) {
  try {
    CosTransactions::Terminator_var term = take_terminator();
    term->commit(report_heuristics);
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    // Covers the lookup of the Terminator as well as the commit call, since either may find the
    // transaction gone.
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_YES);
  }
}

void TransactionCurrent::rollback() {
  try {
    CosTransactions::Terminator_var term = take_terminator();
    term->rollback();
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    // Ended already.
  }
}

void TransactionCurrent::rollback_only() {
  // A borrowed reference: the thread's association still owns it, so it is not released here.
  CosTransactions::Control_ptr control = ThreadTransaction::current().control();
  if (CORBA::is_nil(control)) throw CosTransactions::NoTransaction();
  try {
    CosTransactions::Coordinator_var coord = coordinator_of(control);
    coord->rollback_only();
  } catch (const CosTransactions::Unavailable&) {
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  } catch (const CosTransactions::Inactive&) {
    throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
  }
}

CosTransactions::Status TransactionCurrent::get_status() {
  CosTransactions::Control_ptr control = ThreadTransaction::current().control();
  if (CORBA::is_nil(control)) return CosTransactions::StatusNoTransaction;
  try {
    CosTransactions::Coordinator_var coord = coordinator_of(control);
    // A Control that answers with a nil Coordinator is reported as having no transaction, unlike
    // Unavailable below, where a transaction exists but its state cannot be learned.
    if (CORBA::is_nil(coord.in())) return CosTransactions::StatusNoTransaction;
    return coord->get_status();
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    return CosTransactions::StatusNoTransaction;
  } catch (const CosTransactions::Unavailable&) {
    return CosTransactions::StatusUnknown;
  }
}

char* TransactionCurrent::get_transaction_name() {
  CosTransactions::Control_ptr control = ThreadTransaction::current().control();
  // The caller frees the returned string, so even the empty name has to be an allocated copy.
  if (CORBA::is_nil(control)) return CORBA::string_dup("");
  try {
    CosTransactions::Coordinator_var coord = coordinator_of(control);
    return coord->get_transaction_name();
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    return CORBA::string_dup("");
  } catch (const CosTransactions::Unavailable&) {
    return CORBA::string_dup("");
  }
}

void TransactionCurrent::set_timeout(CORBA::ULong seconds) {
  ThreadTransaction::current().set_timeout(seconds);
}

CosTransactions::Control_ptr TransactionCurrent::get_control() {
  return CosTransactions::Control::_duplicate(ThreadTransaction::current().control());
}

CosTransactions::Control_ptr TransactionCurrent::suspend() {
  return ThreadTransaction::current().take();
}

void TransactionCurrent::resume(CosTransactions::Control_ptr which) {
  ThreadTransaction& t = ThreadTransaction::current();
  if (CORBA::is_nil(which)) {
    // take() hands over ownership, and the _var releases the reference at the end of the block.
    CosTransactions::Control_var ended = t.take();
    return;
  }
  bool live;
  try {
    // Asks the object itself, which may be a remote call. A system exception, such as a lost
    // connection, counts as not live, so resume then raises InvalidControl and leaves the thread's
    // existing association as it was.
    live = !which->_non_existent();
  } catch (const CORBA::SystemException&) {
    live = false;
  }
  if (!live) throw CosTransactions::InvalidControl();
  t.set(which, m_propagate);
}

}  // namespace ZV_OTS
