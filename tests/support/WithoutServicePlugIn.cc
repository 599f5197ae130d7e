/*
 * Takes the plug-in out of the manager but keeps a reference to it, so that the destructor can
 * register the very same object again.
 */
#include "tests/support/WithoutServicePlugIn.h"

#include <cstring>

namespace ZV_Test {

WithoutServicePlugIn::WithoutServicePlugIn() {
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  for (ZV_PlugIn::PlugIn_var& p : manager->snapshot()) {
    CORBA::String_var name = p->plugin_name();
    // m_plugin needs a reference of its own, as `p` releases the one it holds.
    if (std::strcmp(name.in(), "ots_vesk") == 0) m_plugin = ZV_PlugIn::PlugIn::_duplicate(p.in());
  }
  manager->unregister_plugin("ots_vesk");
}

WithoutServicePlugIn::~WithoutServicePlugIn() {
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  manager->register_plugin(m_plugin.in());
}

}  // namespace ZV_Test
