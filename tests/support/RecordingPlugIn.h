// Helpers of the platform tests: an ORB plug-in that records every callback
// of the framework, registered for the scope of one test, and an argv built
// from strings.
#ifndef ZV_TESTS_PLATFORM_RECORDING_PLUG_IN_H
#define ZV_TESTS_PLATFORM_RECORDING_PLUG_IN_H

#include <omniORB4/CORBA.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/RefCounted.h"
#include "platform/orb/ORBPlugIn.h"
#include "platform/orb/ZV_ORB.h"
#include "tests/support/CallLog.h"

namespace ZV_PlatformTest {

// What a recording plug-in and its states do besides recording.
struct Behaviour {
  // create_per_orb_state returns nil instead of a state.
  bool serve = true;
  // The callback ("create", "post_init", "pre_shutdown", "orb_shutdown",
  // "post_shutdown") that calls `raise` after recording itself.
  std::string fail_in;
  std::function<void()> raise;
};

// Raises in the callback `fail_in` (see Behaviour).
inline Behaviour failing(std::string fail_in, std::function<void()> raise) {
  Behaviour b;
  b.fail_in = std::move(fail_in);
  b.raise = std::move(raise);
  return b;
}

// Makes no per-ORB state.
inline Behaviour declining() {
  Behaviour b;
  b.serve = false;
  return b;
}

// A per-ORB state that records "TAG.callback" for each callback and
// "TAG.destroyed" when its last reference goes.
class RecordingState : public virtual ZV_ORBPlugIn::PerORBState,
                       public ZV_CORBA::RefCountedLocalObject {
 public:
  RecordingState(ZV_Test::CallLog& log, std::string tag, Behaviour behaviour)
      : m_log(log), m_tag(std::move(tag)), m_behaviour(std::move(behaviour)) {}

  void post_init() override { step("post_init"); }
  CORBA::Boolean flag_query() override { return false; }
  void pre_shutdown() override { step("pre_shutdown"); }
  void orb_shutdown() override { step("orb_shutdown"); }
  void post_shutdown() override { step("post_shutdown"); }

 private:
  ~RecordingState() override { m_log.add(m_tag + ".destroyed"); }

  void step(const std::string& name) {
    m_log.add(m_tag + "." + name);
    if (m_behaviour.fail_in == name && m_behaviour.raise) m_behaviour.raise();
  }

  ZV_Test::CallLog& m_log;
  const std::string m_tag;
  const Behaviour m_behaviour;
};

// An ORB plug-in named NAME whose states are tagged "NAME@ORBID".
class RecordingPlugIn : public virtual ZV_ORBPlugIn::ORBPlugIn,
                        public ZV_CORBA::RefCountedLocalObject {
 public:
  RecordingPlugIn(ZV_Test::CallLog& log, std::string name, Behaviour behaviour)
      : m_log(log), m_name(std::move(name)), m_behaviour(std::move(behaviour)) {}

  ZV_ORBPlugIn::PerORBState_ptr create_per_orb_state(ZV_CORBA::ZV_ORB* orb) override {
    CORBA::String_var id = orb->get_orb_id();
    const std::string tag = m_name + "@" + id.in();
    m_log.add(tag + ".create");
    if (m_behaviour.fail_in == "create" && m_behaviour.raise) m_behaviour.raise();
    if (!m_behaviour.serve) return ZV_ORBPlugIn::PerORBState::_nil();
    return new RecordingState(m_log, tag, m_behaviour);
  }
  CORBA::UShort plugin_flags() override { return 0; }
  char* plugin_name() override { return CORBA::string_dup(m_name.c_str()); }

 private:
  ~RecordingPlugIn() override = default;

  ZV_Test::CallLog& m_log;
  const std::string m_name;
  const Behaviour m_behaviour;
};

// Registers a RecordingPlugIn with the process's plug-in manager for the
// lifetime of the object.
class ScopedPlugIn {
 public:
  ScopedPlugIn(ZV_Test::CallLog& log, const std::string& name, Behaviour behaviour = {})
      : m_name(name), m_plugin(new RecordingPlugIn(log, name, std::move(behaviour))) {
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    manager->register_plugin(m_plugin.in());
  }
  ~ScopedPlugIn() {
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    manager->unregister_plugin(m_name.c_str());
  }
  ScopedPlugIn(const ScopedPlugIn&) = delete;
  ScopedPlugIn& operator=(const ScopedPlugIn&) = delete;

  ZV_ORBPlugIn::ORBPlugIn_ptr plugin() const { return m_plugin.in(); }

 private:
  const std::string m_name;
  ZV_ORBPlugIn::ORBPlugIn_var m_plugin;
};

// An argv of modifiable strings, as ORB_init expects.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : m_args(std::move(args)) {
    for (std::string& a : m_args) m_ptrs.push_back(a.data());
    m_ptrs.push_back(nullptr);
    argc = static_cast<int>(m_args.size());
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  char** argv() { return m_ptrs.data(); }
  // argv[0..argc) as strings.
  std::vector<std::string> remaining() const {
    return std::vector<std::string>(m_ptrs.begin(), m_ptrs.begin() + argc);
  }

  int argc;

 private:
  std::vector<std::string> m_args;
  std::vector<char*> m_ptrs;
};

// ORB_init with `args` after a program name; the ORB is the caller's.
inline ZV_CORBA::ZV_ORB_ptr init_orb(const char* id, std::vector<std::string> args = {},
                                     const ZV_CORBA::ORBInitOptions* options = nullptr) {
  args.insert(args.begin(), "test");
  Argv argv(std::move(args));
  return ZV_CORBA::ORB_init(argv.argc, argv.argv(), id, options);
}

// Owns a logical ORB and destroys it at the end of the scope.
class ScopedOrb {
 public:
  explicit ScopedOrb(ZV_CORBA::ZV_ORB_ptr orb) : m_orb(orb) {}
  ~ScopedOrb() { destroy(); }
  ScopedOrb(const ScopedOrb&) = delete;
  ScopedOrb& operator=(const ScopedOrb&) = delete;

  ZV_CORBA::ZV_ORB_ptr operator->() const { return m_orb.in(); }
  ZV_CORBA::ZV_ORB_ptr in() const { return m_orb.in(); }
  void destroy() {
    if (m_orb.in() == nullptr) return;
    try {
      m_orb->destroy();
    } catch (...) {
    }
    m_orb = ZV_CORBA::ZV_ORB::_nil();
  }

 private:
  ZV_CORBA::ZV_ORB_var m_orb;
};

// The entries of `calls` that start with `prefix`.
inline std::vector<std::string> starting_with(const std::vector<std::string>& calls,
                                              const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

}  // namespace ZV_PlatformTest

#endif
