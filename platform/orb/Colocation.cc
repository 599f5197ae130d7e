#include "platform/orb/Colocation.h"

// omniORB says where a reference's object lives through the identity of its
// object reference; no public operation tells it without a call.
#include <omniORB4/internal/omniIdentity.h>
#include <omniORB4/omniObjRef.h>

namespace ZV_CORBA {

bool in_this_process(CORBA::Object_ptr obj) {
  if (CORBA::is_nil(obj)) return false;
  omniObjRef* ref = obj->_PR_getobj();
  return ref != nullptr && ref->_identity() != nullptr && ref->_identity()->inThisAddressSpace();
}

}  // namespace ZV_CORBA
