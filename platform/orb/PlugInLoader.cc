#include "platform/orb/PlugInLoader.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/base/ZV_Mutex.h"
#include "platform/config/DomainConfiguration.h"
#include "platform/orb/PlugIn.h"

namespace ZV_CORBA {

void load_configured_plugins(ZV_Config::DomainConfiguration& config) {
  ZV_Config::StringList names;
  if (!config.get_string_list("orb_plugins", names)) return;
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  // dlerror() is process-wide state; one load at a time keeps its message
  // ours. Outermost of the platform's locks: held across dlopen, whose
  // static initialisers take the library table's, the minor-code table's
  // and the plug-in manager's locks (guards no field: dlerror's state).
  static ZV_Mutex load_mutex;
  for (const std::string& name : names) {
    if (name.empty() || manager->is_registered(name.c_str())) continue;
    std::string library = "libzv_" + name + ".so";
    CORBA::String_var configured;
    const std::string key = "plugins:" + name + ":shlib_name";
    if (config.get_string(key.c_str(), configured.out())) library = configured.in();
    ZV_MutexLock lock(load_mutex);
    dlerror();
    // Never closed: its servants and type codes may be in use until exit.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      const char* why = dlerror();
      throw PlugInLoadError("cannot load plug-in \"" + name + "\" from library " +
                            library + ": " + (why ? why : "unknown error"));
    }
    if (!manager->is_registered(name.c_str())) {
      throw PlugInLoadError("library " + library + " loaded but registered no plug-in named \"" +
                            name + "\"");
    }
  }
}

}  // namespace ZV_CORBA
