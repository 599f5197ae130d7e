// ZV_CORBA::CountedPtr<T>: null, or one counted reference to an object
// that counts its own references (_add_ref and _remove_ref): a servant, a
// local object, or one of the service's shared parts (the views servants
// have of their ORB's state and registry). Copying adds a reference,
// moving hands it over, and the holder drops it when it goes, so that no
// constructor, destructor or way out of a scope pairs the two by hand.
//
// The one owner of such pointers: members that keep what they were given
// (share), scopes that must keep a servant alive across calls that may
// drop its other references (a deactivation, a shut-down discarding it),
// references taken over from someone who owned them (adopt: a time-out
// record's), and lists and snapshots that hand counted objects out of a
// lock (the reference is taken under the lock and dropped by whoever holds
// the copy last, which may destroy the object then). Not thread-safe
// itself: one holder per thread, like a _var.
#ifndef ZV_PLATFORM_BASE_COUNTED_PTR_H
#define ZV_PLATFORM_BASE_COUNTED_PTR_H

#include <utility>

namespace ZV_CORBA {

template <class T>
class CountedPtr {
 public:
  CountedPtr() = default;
  // Adds a reference to `object` (null: holds nothing).
  static CountedPtr share(T* object) {
    if (object) object->_add_ref();
    return adopt(object);
  }
  // Takes over a reference the caller has to `object` (may be null).
  static CountedPtr adopt(T* object) {
    CountedPtr p;
    p.m_object = object;
    return p;
  }

  CountedPtr(const CountedPtr& other) : m_object(other.m_object) {
    if (m_object) m_object->_add_ref();
  }
  CountedPtr(CountedPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  CountedPtr& operator=(CountedPtr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~CountedPtr() {
    if (m_object) m_object->_remove_ref();
  }

  // Drops the reference held, if any, and holds nothing.
  void reset() { CountedPtr().swap(*this); }
  // Hands the reference out to the caller, who owns it then; holds nothing.
  T* release() {
    T* object = m_object;
    m_object = nullptr;
    return object;
  }
  void swap(CountedPtr& other) noexcept { std::swap(m_object, other.m_object); }

  // The object (null when none); the holder keeps its reference.
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

// A new reference to `object` (may be null), held.
template <class T>
CountedPtr<T> share(T* object) {
  return CountedPtr<T>::share(object);
}

// The caller's reference to `object` (may be null), held from now on.
template <class T>
CountedPtr<T> adopt(T* object) {
  return CountedPtr<T>::adopt(object);
}

}  // namespace ZV_CORBA

#endif
