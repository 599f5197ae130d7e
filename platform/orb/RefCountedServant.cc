/*
 * Keeps a servant alive by an atomic count and deletes it on the last drop.
 */
#include "platform/orb/RefCountedServant.h"

namespace ZV_CORBA {

RefCountedServant::RefCountedServant() : m_refcount(1) {}

RefCountedServant::~RefCountedServant() = default;

void RefCountedServant::_add_ref() {
  m_refcount.fetch_add(1, std::memory_order_relaxed);
}

void RefCountedServant::_remove_ref() {
  // fetch_sub returns the value before the drop, so 1 means none remain.
  if (m_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CORBA::ULong RefCountedServant::_refcount_value() {
  return m_refcount.load(std::memory_order_relaxed);
}

}  // namespace ZV_CORBA
