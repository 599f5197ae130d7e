// libzv_testplugin: a plug-in library that tests load through the
// configuration key "orb_plugins". Loading it registers the ORB plug-in
// "testplugin"; every callback of its per-ORB states is written to a
// journal that the test reads with zv_testplugin_journal().
#include <omniORB4/CORBA.h>

#include <mutex>
#include <string>

#include "platform/base/RefCounted.h"
#include "platform/orb/ORBPlugIn.h"
#include "platform/orb/ZV_ORB.h"

namespace {

std::mutex journal_mutex;
std::string journal;

void note(const std::string& entry) {
  std::lock_guard<std::mutex> lock(journal_mutex);
  journal += entry;
  journal += '\n';
}

class TestState : public virtual ZV_ORBPlugIn::PerORBState,
                  public ZV_CORBA::RefCountedLocalObject {
 public:
  explicit TestState(std::string orb_id) : m_orb_id(std::move(orb_id)) {}

  void post_init() override { note("post_init " + m_orb_id); }
  CORBA::Boolean flag_query() override { return false; }
  void pre_shutdown() override { note("pre_shutdown " + m_orb_id); }
  void orb_shutdown() override { note("orb_shutdown " + m_orb_id); }
  void post_shutdown() override { note("post_shutdown " + m_orb_id); }

 private:
  ~TestState() override = default;
  const std::string m_orb_id;
};

class TestPlugIn : public virtual ZV_ORBPlugIn::ORBPlugIn,
                   public ZV_CORBA::RefCountedLocalObject {
 public:
  TestPlugIn() {
    note("loaded");
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    manager->register_plugin(this);
  }

  ZV_ORBPlugIn::PerORBState_ptr create_per_orb_state(ZV_CORBA::ZV_ORB* orb) override {
    CORBA::String_var id = orb->get_orb_id();
    note(std::string("create ") + id.in());
    return new TestState(id.in());
  }
  CORBA::UShort plugin_flags() override { return 0; }
  char* plugin_name() override { return CORBA::string_dup("testplugin"); }

 private:
  ~TestPlugIn() override = default;
};

// Registered from the library's static initialisation; the manager keeps it
// for the rest of the process (the platform never unloads plug-ins).
struct Registration {
  Registration() { CORBA::release(new TestPlugIn()); }
} registration;

}  // namespace

// The journal so far, one entry a line, as a new string (CORBA::string_free).
extern "C" char* zv_testplugin_journal() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  return CORBA::string_dup(journal.c_str());
}
