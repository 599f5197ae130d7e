// ZV_CORBA::RefCountedServant: a servant whose reference count is an
// atomic of our own.
//
// omniORB's PortableServer::ServantBase counts references too, but inside
// the ORB's library. Where servants are made and dropped on many threads at
// once (a transaction per request), a count in our own code lets the thread
// checkers see that the last _remove_ref, and so the deletion, comes after
// every other holder's last use. The count starts at 1 (the creator's
// reference) and the servant deletes itself when it reaches 0. Thread-safe.
#ifndef ZV_ORB_REF_COUNTED_SERVANT_H
#define ZV_ORB_REF_COUNTED_SERVANT_H

#include <omniORB4/CORBA.h>

#include <atomic>

namespace ZV_CORBA {

class RefCountedServant : public virtual PortableServer::ServantBase {
 public:
  // Adds one reference.
  void _add_ref() override;
  // Drops one reference; deletes the servant when it was the last.
  void _remove_ref() override;
  // The current count (for tests and diagnostics; racy by nature).
  CORBA::ULong _refcount_value() override;

 protected:
  RefCountedServant();
  ~RefCountedServant() override;

 private:
  std::atomic<CORBA::ULong> m_refcount;
};

}  // namespace ZV_CORBA

#endif
