#include "platform/orb/RefCountedLocalObject.h"

namespace ZV_CORBA {

RefCountedLocalObject::RefCountedLocalObject() : m_refcount(1) {
  // A local object is a pseudo object to omniORB; without this mark it
  // would read as nil.
  _PR_setobj(reinterpret_cast<omniObjRef*>(1));
}

RefCountedLocalObject::~RefCountedLocalObject() = default;

void RefCountedLocalObject::_add_ref() {
  m_refcount.fetch_add(1, std::memory_order_relaxed);
}

void RefCountedLocalObject::_remove_ref() {
  if (m_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CORBA::ULong RefCountedLocalObject::_refcount_value() const {
  return m_refcount.load(std::memory_order_relaxed);
}

}  // namespace ZV_CORBA
