#include "platform/ots/TransactionCurrent.h"

#include "platform/orb/ZV_ORB.h"

namespace ZV_OTS {

namespace {

// The calling thread's association. Released when the thread ends.
struct ThreadState {
  CosTransactions::Control_var control;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

TransactionCurrent::TransactionCurrent(ZV_CORBA::ZV_ORB* orb) : m_orb(orb) {}

TransactionCurrent::~TransactionCurrent() = default;

void TransactionCurrent::detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_orb = nullptr;
}

void TransactionCurrent::begin() { throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO); }

void TransactionCurrent::commit(CORBA::Boolean) {
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}

void TransactionCurrent::rollback() { throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO); }

void TransactionCurrent::rollback_only() {
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}

CosTransactions::Status TransactionCurrent::get_status() {
  ThreadState& ts = thread_state();
  if (CORBA::is_nil(ts.control.in())) return CosTransactions::StatusNoTransaction;
  try {
    CosTransactions::Coordinator_var coord = ts.control->get_coordinator();
    if (CORBA::is_nil(coord.in())) return CosTransactions::StatusNoTransaction;
    return coord->get_status();
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    return CosTransactions::StatusNoTransaction;
  }
}

char* TransactionCurrent::get_transaction_name() {
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}

void TransactionCurrent::set_timeout(CORBA::ULong) {
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}

CosTransactions::Control_ptr TransactionCurrent::get_control() {
  return CosTransactions::Control::_duplicate(thread_state().control.in());
}

CosTransactions::Control_ptr TransactionCurrent::suspend() {
  return thread_state().control._retn();
}

void TransactionCurrent::resume(CosTransactions::Control_ptr which) {
  thread_state().control = CosTransactions::Control::_duplicate(which);
}

}  // namespace ZV_OTS
