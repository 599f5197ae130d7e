// The plug-in framework: ZV_PlugIn::PlugIn (what a plug-in library
// registers) and the process's ZV_PlugIn::PlugInManager.
//
// A plug-in library constructs one static plug-in object during its static
// initialisation, registers it with plugin_manager() and unregisters it when
// the library is unloaded. Linked-in libraries and libraries loaded by the
// platform with dlopen (configuration key "orb_plugins") work the same way.
#ifndef ZV_ORB_PLUG_IN_H
#define ZV_ORB_PLUG_IN_H

#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/orb/LocalInterface.h"

namespace ZV_PlugIn {

class PlugIn;
typedef PlugIn* PlugIn_ptr;
typedef _CORBA_ObjRef_Var<PlugIn, ZV_CORBA::LocalInterfaceHelper<PlugIn>> PlugIn_var;

class PlugIn : public ZV_CORBA::LocalInterface<PlugIn> {
 public:
  typedef PlugIn_ptr _ptr_type;
  typedef PlugIn_var _var_type;

  // Flags the framework may interpret; 0 asks for nothing special.
  virtual CORBA::UShort plugin_flags() = 0;
  // The plug-in's name, as a new string that the caller frees
  // (CORBA::string_free or a CORBA::String_var).
  virtual char* plugin_name() = 0;
};

class PlugInManager;
typedef PlugInManager* PlugInManager_ptr;
typedef _CORBA_ObjRef_Var<PlugInManager, ZV_CORBA::LocalInterfaceHelper<PlugInManager>>
    PlugInManager_var;

// The process's registry of plug-ins. Thread-safe; its lock (innermost of
// the platform's locks) is never held while a plug-in is called.
class PlugInManager : public ZV_CORBA::LocalInterface<PlugInManager>,
                      public ZV_CORBA::RefCountedLocalObject {
 public:
  typedef PlugInManager_ptr _ptr_type;
  typedef PlugInManager_var _var_type;

  // Registers `plugin` (the manager keeps a duplicate). A plug-in with the
  // same name replaces the earlier one. From now on every logical ORB that
  // is initialised asks it for a per-ORB state (if it is an ORB plug-in).
  void register_plugin(PlugIn_ptr plugin) ZV_EXCLUDES(m_mutex);

  // Drops the plug-in registered under `name`; unknown names are ignored.
  void unregister_plugin(const char* name) ZV_EXCLUDES(m_mutex);

  // True when a plug-in is registered under `name`.
  bool is_registered(const char* name) ZV_EXCLUDES(m_mutex);

  // The registered plug-ins in registration order, each duplicated.
  std::vector<PlugIn_var> snapshot() ZV_EXCLUDES(m_mutex);

 private:
  friend PlugInManager_ptr plugin_manager();
  PlugInManager() = default;
  ~PlugInManager() override = default;

  struct Entry {
    std::string name;
    PlugIn_var plugin;
  };
  // Lock order: innermost (after the plug-in loader's lock, which a
  // registration from a library being loaded runs under); guards m_entries.
  ZV_Mutex m_mutex;
  std::vector<Entry> m_entries ZV_GUARDED_BY(m_mutex);
};

// The process's plug-in manager, as a new reference that the caller
// releases. Usable from any static initialiser; the manager lives until the
// process ends.
PlugInManager_ptr plugin_manager();

}  // namespace ZV_PlugIn

#endif
