// ZV_CORBA::RefCountedLocalObject: a CORBA local object with a real
// reference count.
//
// omniORB's CORBA::LocalObject keeps no count of its own (_add_ref and
// _remove_ref do nothing). Deriving from this class as well makes
// CORBA::release, _duplicate and the _var types count references: the count
// starts at 1 (the creator's reference) and the object deletes itself when it
// reaches 0. Thread-safe.
#ifndef ZV_ORB_REF_COUNTED_LOCAL_OBJECT_H
#define ZV_ORB_REF_COUNTED_LOCAL_OBJECT_H

#include <omniORB4/CORBA.h>

#include <atomic>

namespace ZV_CORBA {

class RefCountedLocalObject : public virtual CORBA::LocalObject {
 public:
  // Adds one reference.
  void _add_ref() override;
  // Drops one reference; deletes the object when it was the last.
  void _remove_ref() override;
  // The current count (for tests and diagnostics; racy by nature).
  CORBA::ULong _refcount_value() const;

 protected:
  RefCountedLocalObject();
  ~RefCountedLocalObject() override;

 private:
  std::atomic<CORBA::ULong> m_refcount;
};

}  // namespace ZV_CORBA

#endif
