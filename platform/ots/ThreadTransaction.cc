/*
 * Keeps each thread's current transaction together with its encoded context, and lets a scope
 * object swap in another transaction for a while. The encoded context belongs to one particular
 * transaction, so set and take drop it when that changes, and the scope has to save and restore it
 * separately.
 */
#include "platform/ots/ThreadTransaction.h"

namespace ZV_OTS {

ThreadTransaction& ThreadTransaction::current() {
  thread_local ThreadTransaction state;
  return state;
}

ThreadTransaction::~ThreadTransaction() {
  if (m_control) CORBA::release(m_control);
}

void ThreadTransaction::set(CosTransactions::Control_ptr control, bool propagate) {
  const bool none = CORBA::is_nil(control);
  // Setting the same Control again keeps the encoded context; a different one, or nil after a
  // transaction, drops it.
  if (none ? m_control != nullptr : control != m_control) m_encoded.reset();
  CosTransactions::Control_ptr old = m_control;
  // The new reference is duplicated before the old one is released, so passing the current Control
  // is harmless.
  m_control = none ? nullptr : CosTransactions::Control::_duplicate(control);
  if (old) CORBA::release(old);
  m_propagate = propagate;
}

CosTransactions::Control_ptr ThreadTransaction::take() {
  m_encoded.reset();
  CosTransactions::Control_ptr c = m_control;
  m_control = nullptr;
  return c ? c : CosTransactions::Control::_nil();
}

ThreadTransactionScope::ThreadTransactionScope(CosTransactions::Control_ptr control,
                                               bool propagate) {
  ThreadTransaction& t = ThreadTransaction::current();
  m_previous_propagate = t.propagate();
  // This copy must come before take(), which clears the encoded context.
  m_previous_encoded = t.encoded_context();
  m_previous = t.take();
  t.set(control, propagate);
}

ThreadTransactionScope::~ThreadTransactionScope() {
  ThreadTransaction& t = ThreadTransaction::current();
  CosTransactions::Control_var ended = t.take();
  t.set(m_previous.in(), m_previous_propagate);
  // This must come last, because set() has just dropped the encoded context on changing the
  // Control.
  t.set_encoded_context(std::move(m_previous_encoded));
}

}  // namespace ZV_OTS
