// Loading the plug-in libraries that a configuration names.
#ifndef ZV_ORB_PLUG_IN_LOADER_H
#define ZV_ORB_PLUG_IN_LOADER_H

#include <stdexcept>
#include <string>

namespace ZV_Config {
class DomainConfiguration;
}

namespace ZV_CORBA {

// A plug-in library that cannot be loaded; what() names the library.
class PlugInLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For every name in the configuration key "orb_plugins" that no registered
// plug-in carries yet, loads the library "plugins:NAME:shlib_name" (default
// "libzv_NAME.so", found the way dlopen finds libraries) and checks that it
// registered a plug-in under NAME. Libraries stay loaded until the process
// ends. Throws PlugInLoadError naming the library and the reason.
void load_configured_plugins(ZV_Config::DomainConfiguration& config);

}  // namespace ZV_CORBA

#endif
