#include "plugin/PlugIn.h"

#include <cstring>
#include <string>

#include <ZV_OTS_Vesk.hh>

#include "service/Vocabulary.h"
#include "platform/orb/Shlib.h"
#include "platform/orb/ZV_ORB.h"
#include "plugin/PerORBState.h"

// The library's static objects, built in this order when it is loaded and
// destroyed in the reverse order when it is unloaded.
namespace {

// Destroyed last; ~ZV_OTS_Vesk_PlugIn unregisters. Held by pointer so that
// the manager's reference (dropped by unregister) never deletes a static.
struct PlugInHolder {
  ZV_OTS_Vesk_PlugIn* plugin = new ZV_OTS_Vesk_PlugIn();
  ~PlugInHolder() {
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    manager->unregister_plugin("ots_vesk");
    CORBA::release(plugin);
  }
} the_plugin;

const PortableServer::ObjectId_var the_factory_object_id =
    PortableServer::string_to_ObjectId("TransactionFactory");

const std::string the_internal_orb_id("ots_vesk_orb");

struct MinorCodeNames {
  MinorCodeNames() { ZV_OTS_Vesk_Minor::register_minor_code_names(); }
} the_minor_code_names;

const ZV_Shlib_Description this_library = {"zv_ots_vesk", "5", 1};
const ZV_Shlib_Description dependencies[] = {{"zv_platform", "5", 2}, {nullptr, nullptr, 0}};
const ZV_Shlib_Init the_declaration(this_library, dependencies);

// See platform/ots/StubNilReferences.h: the module's nil reference is made
// before any thread can race for it.
struct MakeNilReference {
  MakeNilReference() { ZV_OTS_Vesk::Transaction::_nil(); }
} the_nil_reference;

}  // namespace

ZV_OTS_Vesk_PlugIn::ZV_OTS_Vesk_PlugIn() {
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  manager->register_plugin(this);
}

ZV_OTS_Vesk_PlugIn::~ZV_OTS_Vesk_PlugIn() = default;

ZV_ORBPlugIn::PerORBState_ptr ZV_OTS_Vesk_PlugIn::create_per_orb_state(ZV_CORBA::ZV_ORB* orb) {
  CORBA::String_var id = orb->get_orb_id();
  if (std::strcmp(id.in(), the_internal_orb_id.c_str()) == 0) return nullptr;
  return new ZV_OTS_Vesk_PerORBState(orb);
}

CORBA::UShort ZV_OTS_Vesk_PlugIn::plugin_flags() { return 0; }

char* ZV_OTS_Vesk_PlugIn::plugin_name() { return CORBA::string_dup("ots_vesk"); }

const PortableServer::ObjectId& ZV_OTS_Vesk_PlugIn::factory_object_id() {
  return the_factory_object_id.in();
}

const char* ZV_OTS_Vesk_PlugIn::internal_orb_id() { return the_internal_orb_id.c_str(); }
