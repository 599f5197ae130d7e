// ZV_OTS_Vesk_PlugIn: the transaction service's plug-in object.
//
// Loading the library constructs one static instance, which registers with
// the process's plug-in manager as "ots_vesk"; from then on every logical
// ORB initialised in the process gets a ZV_OTS_Vesk_PerORBState, except an
// ORB whose identifier is "ots_vesk_orb" (the service's own internal ORB).
// Unloading the library unregisters it.
#ifndef ZV_PLUGIN_PLUG_IN_H
#define ZV_PLUGIN_PLUG_IN_H

#include <omniORB4/CORBA.h>

#include "platform/base/RefCounted.h"
#include "platform/orb/ORBPlugIn.h"

class ZV_OTS_Vesk_PlugIn : public virtual ZV_ORBPlugIn::ORBPlugIn,
                           public ZV_CORBA::RefCountedLocalObject {
 public:
  // Registers with the plug-in manager.
  ZV_OTS_Vesk_PlugIn();
  // Runs once the manager has let go (the library unregisters "ots_vesk"
  // when it is unloaded).
  ~ZV_OTS_Vesk_PlugIn() override;

  // A new per-ORB state for `orb` (the framework's reference), or nil when
  // `orb`'s identifier is "ots_vesk_orb". The state's construction
  // exceptions pass on (see ZV_OTS_Vesk_PerORBState).
  ZV_ORBPlugIn::PerORBState_ptr create_per_orb_state(ZV_CORBA::ZV_ORB* orb) override;
  // 0.
  CORBA::UShort plugin_flags() override;
  // A new copy of "ots_vesk" (caller frees).
  char* plugin_name() override;

  // The object id of the factory in every per-ORB state's POA:
  // "TransactionFactory", whatever name the factory is published under.
  static const PortableServer::ObjectId& factory_object_id();
  // "ots_vesk_orb".
  static const char* internal_orb_id();
};

#endif
