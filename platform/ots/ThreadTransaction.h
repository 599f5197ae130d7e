// ZV_OTS::ThreadTransaction: the calling thread's transaction association.
//
// One per thread, shared by every logical ORB of the process: a thread has
// at most one current transaction. TransactionCurrent reads and changes it;
// the request interceptors carry it in outgoing requests and set it for
// the duration of incoming ones. Only its own thread touches it, so it
// needs no lock.
#ifndef ZV_OTS_THREAD_TRANSACTION_H
#define ZV_OTS_THREAD_TRANSACTION_H

#include <CosTransactions.hh>

#include <memory>

namespace ZV_OTS {

class ThreadTransaction {
 public:
  // The calling thread's association.
  static ThreadTransaction& current();

  ~ThreadTransaction();
  ThreadTransaction() = default;
  ThreadTransaction(const ThreadTransaction&) = delete;
  ThreadTransaction& operator=(const ThreadTransaction&) = delete;

  // The current transaction (not duplicated), or nil.
  CosTransactions::Control_ptr control() const {
    return m_control ? m_control : CosTransactions::Control::_nil();
  }

  // Makes `control` (duplicated here) the current transaction; nil ends the
  // association. `propagate` says whether outgoing requests carry it.
  void set(CosTransactions::Control_ptr control, bool propagate);

  // Ends the association and hands its transaction to the caller (nil when
  // there was none).
  CosTransactions::Control_ptr take();

  bool propagate() const { return m_propagate; }

  // The encoded propagation context of the current transaction, once built
  // (null before); reused by every request of this association.
  const std::shared_ptr<const CORBA::OctetSeq>& encoded_context() const { return m_encoded; }
  void set_encoded_context(std::shared_ptr<const CORBA::OctetSeq> encoded) {
    m_encoded = std::move(encoded);
  }

  // The thread's time-out for new transactions (Current::set_timeout), if
  // it set one.
  bool has_timeout() const { return m_has_timeout; }
  CORBA::ULong timeout() const { return m_timeout; }
  void set_timeout(CORBA::ULong seconds) {
    m_timeout = seconds;
    m_has_timeout = true;
  }

  // True while the client interceptor builds the context, so that the
  // calls it makes for that carry none and do not recurse.
  bool building = false;

 private:
  // Owned; null for none. Not a _var: a _var holds omniORB's shared nil
  // object, which omniORB deletes at exit while its worker threads may
  // still be ending and destroying their thread-locals.
  CosTransactions::Control_ptr m_control = nullptr;
  bool m_propagate = true;
  std::shared_ptr<const CORBA::OctetSeq> m_encoded;
  bool m_has_timeout = false;
  CORBA::ULong m_timeout = 0;
};

// Makes `control` the thread's transaction for the lifetime of the object
// and puts back what the thread had before, on every way out.
class ThreadTransactionScope {
 public:
  ThreadTransactionScope(CosTransactions::Control_ptr control, bool propagate);
  ~ThreadTransactionScope();
  ThreadTransactionScope(const ThreadTransactionScope&) = delete;
  ThreadTransactionScope& operator=(const ThreadTransactionScope&) = delete;

 private:
  CosTransactions::Control_var m_previous;
  bool m_previous_propagate;
  std::shared_ptr<const CORBA::OctetSeq> m_previous_encoded;
};

}  // namespace ZV_OTS

#endif
