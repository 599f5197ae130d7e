// ZV_CORBA::CountedRef<T>: one counted reference to an object that counts
// its own references, held for the life of the holder.
//
// For the service's shared parts that are neither CORBA objects nor
// servants (the views servants have of their ORB's state and registry):
// the holder adds a reference when it is made and drops it when it goes,
// so that no constructor or destructor has to pair the two by hand. T
// counts with _add_ref and _remove_ref.
#ifndef ZV_PLATFORM_BASE_COUNTED_REF_H
#define ZV_PLATFORM_BASE_COUNTED_REF_H

namespace ZV_CORBA {

template <class T>
class CountedRef {
 public:
  // Adds a reference to `object` (not null).
  explicit CountedRef(T* object) : m_object(object) { m_object->_add_ref(); }
  // Drops it; the object may go with it.
  ~CountedRef() { m_object->_remove_ref(); }
  CountedRef(const CountedRef&) = delete;
  CountedRef& operator=(const CountedRef&) = delete;

  // The object; the holder keeps its reference.
  T* operator->() const { return m_object; }
  T* get() const { return m_object; }

 private:
  T* const m_object;
};

}  // namespace ZV_CORBA

#endif
