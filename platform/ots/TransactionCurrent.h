// ZV_OTS::TransactionCurrent: the platform's CosTransactions::Current
// ("TransactionCurrent"), one per logical ORB.
//
// The association between a thread and its current transaction is kept per
// thread and shared by every logical ORB of the process: a thread has at
// most one current transaction. get_control, suspend and resume read and
// change it; get_status asks the current transaction.
#ifndef ZV_OTS_TRANSACTION_CURRENT_H
#define ZV_OTS_TRANSACTION_CURRENT_H

#include <ZV_OTS_Current.hh>

#include <mutex>

#include "platform/orb/RefCountedLocalObject.h"

namespace ZV_CORBA {
class ZV_ORB;
}

namespace ZV_OTS {

class TransactionCurrent : public virtual CosTransactions::Current,
                           public ZV_CORBA::RefCountedLocalObject {
 public:
  // `orb` is the logical ORB this current belongs to; it is not owned (the
  // ORB owns the current) and is forgotten by detach() when the ORB ends.
  explicit TransactionCurrent(ZV_CORBA::ZV_ORB* orb);

  // Forgets the ORB; operations that need it raise CORBA::OBJECT_NOT_EXIST
  // afterwards.
  void detach();

  // CosTransactions::Current.
  void begin() override;
  void commit(CORBA::Boolean report_heuristics) override;
  void rollback() override;
  void rollback_only() override;
  // StatusNoTransaction without a current transaction, or when the current
  // transaction no longer exists; otherwise the transaction's status.
  CosTransactions::Status get_status() override;
  char* get_transaction_name() override;
  void set_timeout(CORBA::ULong seconds) override;
  // The calling thread's transaction (a new reference), or nil.
  CosTransactions::Control_ptr get_control() override;
  // Ends the calling thread's association and returns its transaction (the
  // caller owns it), or nil when there was none.
  CosTransactions::Control_ptr suspend() override;
  // Makes `which` the calling thread's transaction (the current keeps a
  // duplicate); nil ends the association.
  void resume(CosTransactions::Control_ptr which) override;

 private:
  ~TransactionCurrent() override;

  std::mutex m_mutex;  // innermost; guards m_orb
  ZV_CORBA::ZV_ORB* m_orb;
};

}  // namespace ZV_OTS

#endif
