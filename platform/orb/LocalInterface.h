// Helpers for local interfaces written in C++ rather than IDL (the plug-in
// framework's types). They follow omniORB's mapping: T_ptr, T_var (a
// counting owner), T::_duplicate, T::_narrow, T::_nil; nil is a null
// pointer.
#ifndef ZV_ORB_LOCAL_INTERFACE_H
#define ZV_ORB_LOCAL_INTERFACE_H

#include <omniORB4/CORBA.h>

namespace ZV_CORBA {

// The helper omniORB's _CORBA_ObjRef_Var template needs.
template <class T>
struct LocalInterfaceHelper {
  typedef T* _ptr_type;
  static T* _nil() { return nullptr; }
  static _CORBA_Boolean is_nil(T* p) { return p == nullptr; }
  static void release(T* p) {
    if (p) p->_NP_decrRefCount();
  }
  static void duplicate(T* p) {
    if (p) p->_NP_incrRefCount();
  }
};

// Base of a hand-written local interface T: marks the object as a pseudo
// object and gives T its static mapping functions.
template <class T>
class LocalInterface : public virtual CORBA::LocalObject {
 public:
  // nil gives nil; otherwise one more reference to the same object.
  static T* _duplicate(T* p) {
    if (p) p->_NP_incrRefCount();
    return p;
  }
  // The same object as a T with one more reference, or nil when `o` is nil
  // or not a T.
  static T* _narrow(CORBA::Object_ptr o) {
    T* p = o ? dynamic_cast<T*>(o) : nullptr;
    if (p) p->_NP_incrRefCount();
    return p;
  }
  static T* _unchecked_narrow(CORBA::Object_ptr o) { return _narrow(o); }
  static T* _nil() { return nullptr; }

 protected:
  LocalInterface() { _PR_setobj(reinterpret_cast<omniObjRef*>(1)); }
  ~LocalInterface() override = default;
};

}  // namespace ZV_CORBA

#endif
