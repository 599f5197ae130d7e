// ORB plug-ins: ZV_ORBPlugIn::ORBPlugIn makes one ZV_ORBPlugIn::PerORBState
// for every logical ORB that is initialised while it is registered.
//
// The framework drives each per-ORB state through its callbacks in this
// order, each at most once, never two at a time:
//   post_init                                    (at the end of ORB_init)
//   pre_shutdown, orb_shutdown, post_shutdown    (ZV_ORB::shutdown)
// then releases its reference. flag_query may be asked at any time. The
// shut-down callbacks run only for states whose post_init returned.
#ifndef ZV_ORB_ORB_PLUG_IN_H
#define ZV_ORB_ORB_PLUG_IN_H

#include "platform/orb/PlugIn.h"

namespace ZV_CORBA {
class ZV_ORB;
}

namespace ZV_ORBPlugIn {

class PerORBState;
typedef PerORBState* PerORBState_ptr;
typedef _CORBA_ObjRef_Var<PerORBState, ZV_CORBA::LocalInterfaceHelper<PerORBState>>
    PerORBState_var;

class PerORBState : public ZV_CORBA::LocalInterface<PerORBState> {
 public:
  typedef PerORBState_ptr _ptr_type;
  typedef PerORBState_var _var_type;

  // Once, after the logical ORB has been initialised. An exception makes
  // ORB_init fail with it.
  virtual void post_init() = 0;
  // Answered whenever the framework asks.
  virtual CORBA::Boolean flag_query() = 0;
  // The three phases of the ORB's shut-down, in this order. Exceptions are
  // reported to the ORB's event log and do not stop the shut-down.
  virtual void pre_shutdown() = 0;
  virtual void orb_shutdown() = 0;
  virtual void post_shutdown() = 0;
};

class ORBPlugIn;
typedef ORBPlugIn* ORBPlugIn_ptr;
typedef _CORBA_ObjRef_Var<ORBPlugIn, ZV_CORBA::LocalInterfaceHelper<ORBPlugIn>> ORBPlugIn_var;

class ORBPlugIn : public virtual ZV_PlugIn::PlugIn {
 public:
  typedef ORBPlugIn_ptr _ptr_type;
  typedef ORBPlugIn_var _var_type;

  // nil gives nil; otherwise one more reference to the same object.
  static ORBPlugIn_ptr _duplicate(ORBPlugIn_ptr p) {
    if (p) p->_NP_incrRefCount();
    return p;
  }
  // The same object as an ORBPlugIn with one more reference, or nil.
  static ORBPlugIn_ptr _narrow(CORBA::Object_ptr o) {
    ORBPlugIn_ptr p = o ? dynamic_cast<ORBPlugIn_ptr>(o) : nullptr;
    if (p) p->_NP_incrRefCount();
    return p;
  }
  static ORBPlugIn_ptr _nil() { return nullptr; }

  // Called on the thread of ZV_CORBA::ORB_init for every new logical ORB
  // (`orb` is not duplicated for the callee). Returns a new per-ORB state
  // whose reference goes to the framework, or nil when this plug-in does not
  // serve that ORB. An exception makes ORB_init fail with it.
  virtual PerORBState_ptr create_per_orb_state(ZV_CORBA::ZV_ORB* orb) = 0;
};

}  // namespace ZV_ORBPlugIn

#endif
