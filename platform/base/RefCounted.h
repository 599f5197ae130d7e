// ZV_CORBA::RefCounted<Base>: a CORBA local object or servant whose
// reference count is an atomic of our own.
//
// omniORB's CORBA::LocalObject keeps no count at all (_add_ref and
// _remove_ref do nothing), and PortableServer::ServantBase keeps one inside
// the ORB's library. Deriving from RefCountedLocalObject makes
// CORBA::release, _duplicate and the _var types count a local object's
// references; deriving from RefCountedServant lets the thread checkers see
// that a servant's last _remove_ref, and so its deletion, comes after every
// other holder's last use, where servants are made and dropped on many
// threads at once. Either way the count starts at 1 (the creator's
// reference) and the object deletes itself when it reaches 0. Thread-safe.
#ifndef ZV_PLATFORM_BASE_REF_COUNTED_H
#define ZV_PLATFORM_BASE_REF_COUNTED_H

#include <omniORB4/CORBA.h>

#include <atomic>
#include <type_traits>

namespace ZV_CORBA {

template <class Base>
class RefCounted : public virtual Base {
 public:
  // Adds one reference.
  void _add_ref() override { m_refcount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; deletes the object when it was the last.
  void _remove_ref() override {
    if (m_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The current count (for tests and diagnostics; racy by nature). For a
  // servant it overrides ServantBase's, which would read the count omniORB
  // keeps for servants that do not count their own; a local object has
  // none to override, so it cannot be marked override for both.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  CORBA::ULong _refcount_value() { return m_refcount.load(std::memory_order_relaxed); }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

 protected:
  RefCounted() {
    if constexpr (std::is_same_v<Base, CORBA::LocalObject>) {
      // A local object is a pseudo object to omniORB; without this mark it
      // would read as nil.
      this->_PR_setobj(reinterpret_cast<omniObjRef*>(1));
    }
  }
  ~RefCounted() override = default;

 private:
  std::atomic<CORBA::ULong> m_refcount{1};
};

using RefCountedLocalObject = RefCounted<CORBA::LocalObject>;
using RefCountedServant = RefCounted<PortableServer::ServantBase>;

}  // namespace ZV_CORBA

#endif
