// ZV_CORBA::in_this_process: whether an object reference names an object of
// this process, so that a call on it runs on the caller's thread without a
// network round trip (omniORB's colocated call).
//
// For code that spreads calls over threads only when they wait on the
// network: a colocated call costs less than starting a thread for it.
#ifndef ZV_ORB_COLOCATION_H
#define ZV_ORB_COLOCATION_H

#include <omniORB4/CORBA.h>

namespace ZV_CORBA {

// True when `obj` (not nil) is an object of this process; false for a nil
// reference and for one reached through the network. Makes no call.
bool in_this_process(CORBA::Object_ptr obj);

}  // namespace ZV_CORBA

#endif
