// ZV_OTS::TransactionCurrent: the platform's CosTransactions::Current
// ("TransactionCurrent"), one per logical ORB.
//
// The association of a thread with its current transaction is kept per
// thread (ZV_OTS::ThreadTransaction) and shared by every logical ORB of the
// process. begin asks the ORB's "TransactionFactory" initial reference,
// which is the local service's factory when the plug-in runs in the ORB, or
// whatever -ORBInitRef TransactionFactory=... names (a remote service).
//
// Settings, read when the ORB is made: plugins:ots:default_transaction_timeout
// (seconds, default 0: none) is every thread's time-out until it calls
// set_timeout; plugins:ots:propagate_context (default true) makes outgoing
// requests of a thread with a transaction carry its context.
#ifndef ZV_OTS_TRANSACTION_CURRENT_H
#define ZV_OTS_TRANSACTION_CURRENT_H

#include <ZV_OTS_Current.hh>

#include <mutex>

#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"

namespace ZV_CORBA {
class ZV_ORB;
}

namespace ZV_OTS {

class TransactionCurrent : public virtual CosTransactions::Current,
                           public ZV_CORBA::RefCountedLocalObject {
 public:
  // `orb` is the logical ORB this current belongs to; it is not owned (the
  // ORB owns the current) and is forgotten by detach() when the ORB ends.
  TransactionCurrent(ZV_CORBA::ZV_ORB* orb, CORBA::ULong default_timeout, bool propagate);

  // Forgets the ORB; begin raises CORBA::OBJECT_NOT_EXIST afterwards.
  void detach() ZV_EXCLUDES(m_mutex);

  // Whether transactions resumed or begun through this current travel in
  // outgoing requests.
  bool propagates() const { return m_propagate; }

  // CosTransactions::Current.
  //
  // begin: a new transaction with the thread's time-out, made the thread's
  // current one. SubtransactionsUnavailable when the thread has one already;
  // CORBA::TRANSACTION_UNAVAILABLE when the ORB has no TransactionFactory.
  void begin() override;
  // commit, rollback: complete the thread's transaction; afterwards the
  // thread has none, whatever the outcome. NoTransaction without one. A
  // transaction that no longer exists makes commit raise
  // CORBA::TRANSACTION_ROLLEDBACK (it was ended, most likely by its
  // time-out) and rollback return quietly. A transaction whose terminator
  // is not available raises CORBA::NO_PERMISSION.
  void commit(CORBA::Boolean report_heuristics) override;
  void rollback() override;
  // Marks the thread's transaction rollback-only. NoTransaction without
  // one; CORBA::BAD_INV_ORDER when it is completing already.
  void rollback_only() override;
  // StatusNoTransaction without a current transaction, or when it no
  // longer exists; otherwise the transaction's status.
  CosTransactions::Status get_status() override;
  // The transaction's name; "" without one.
  char* get_transaction_name() override;
  // The time-out in seconds of the transactions this thread begins from now
  // on (0: none).
  void set_timeout(CORBA::ULong seconds) override;
  // The calling thread's transaction (a new reference), or nil.
  CosTransactions::Control_ptr get_control() override;
  // Ends the calling thread's association and returns its transaction (the
  // caller owns it), or nil when there was none.
  CosTransactions::Control_ptr suspend() override;
  // Makes `which` the calling thread's transaction (the current keeps a
  // duplicate); nil ends the association. InvalidControl when `which` is
  // not a live transaction.
  void resume(CosTransactions::Control_ptr which) override;

 private:
  ~TransactionCurrent() override;
  // The ORB's factory (a new reference), resolved once; takes m_mutex, and
  // resolves without it.
  CosTransactions::TransactionFactory_ptr factory() ZV_EXCLUDES(m_mutex);
  // Ends the thread's association and returns its transaction's
  // Terminator (a new reference): CosTransactions::NoTransaction without a
  // transaction, CORBA::NO_PERMISSION when the Terminator is withheld, and
  // the transaction's own exceptions (OBJECT_NOT_EXIST once it has ended).
  CosTransactions::Terminator_ptr take_terminator();

  const CORBA::ULong m_default_timeout;
  const bool m_propagate;
  ZV_Mutex m_mutex;  // innermost; guards m_orb and m_factory
  ZV_CORBA::ZV_ORB* m_orb ZV_GUARDED_BY(m_mutex);
  // Resolved on first begin.
  CosTransactions::TransactionFactory_var m_factory ZV_GUARDED_BY(m_mutex);
};

}  // namespace ZV_OTS

#endif
