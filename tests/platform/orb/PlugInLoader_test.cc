// Plug-in libraries named by the configuration key "orb_plugins", loaded by
// ORB_init with dlopen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/orb/PlugIn.h"
#include "tests/support/RecordingPlugIn.h"
#include "tests/support/TempDir.h"

namespace {

using ZV_PlatformTest::init_orb;
using ZV_PlatformTest::ScopedOrb;

// The test plug-in library of this build: <build>/lib, beside <build>/bin
// where this test runs from.
std::string test_plugin_library() {
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / "lib" / "libzv_testplugin.so").string();
}

// The test plug-in's journal, one entry per element.
std::vector<std::string> journal() {
  using Journal = char* (*)();
  auto fn = reinterpret_cast<Journal>(dlsym(RTLD_DEFAULT, "zv_testplugin_journal"));
  if (!fn) return {"(not loaded)"};
  CORBA::String_var text = fn();
  std::vector<std::string> out;
  std::istringstream in(text.in());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PlugInLoader, LoadsTheConfiguredLibraryWhosePlugInThenServesEveryOrb) {
  const std::string library = test_plugin_library();
  ASSERT_TRUE(std::filesystem::exists(library)) << library;
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  ASSERT_FALSE(manager->is_registered("testplugin"));

  ZV_Test::TempDir dir;
  dir.write("plugins.toml", "orb_plugins = [\"testplugin\"]\n"
                            "[plugins.testplugin]\n"
                            "shlib_name = \"" + library + "\"\n");
  const std::vector<std::string> domain = {"-ORBconfig_domains_dir", dir.path(),
                                           "-ORBdomain_name", "plugins"};
  {
    ScopedOrb first(init_orb("first", domain));
    EXPECT_TRUE(manager->is_registered("testplugin"));
    EXPECT_EQ(journal(), (std::vector<std::string>{"loaded", "create first", "post_init first"}));
    // Loaded once: the second ORB finds the plug-in registered.
    ScopedOrb second(init_orb("second", domain));
    // An ORB whose configuration does not name it is served as well.
    ScopedOrb third(init_orb("third"));
  }
  EXPECT_EQ(journal(),
            (std::vector<std::string>{
                "loaded", "create first", "post_init first", "create second", "post_init second",
                "create third", "post_init third", "pre_shutdown third", "orb_shutdown third",
                "post_shutdown third", "pre_shutdown second", "orb_shutdown second",
                "post_shutdown second", "pre_shutdown first", "orb_shutdown first",
                "post_shutdown first"}));
}

TEST(PlugInLoader, ALibraryThatCannotBeLoadedFailsOrbInitNamingIt) {
  struct Case {
    const char* plugin;
    std::string shlib_name;  // "" for the default name
    std::string named;       // what the message must name
  };
  const Case cases[] = {
      {"absent", "/nonexistent/libzv_absent.so", "/nonexistent/libzv_absent.so"},
      {"unbuilt", "", "libzv_unbuilt.so"},
      // Loads, but registers no plug-in of that name.
      {"maths", "libm.so.6", "libm.so.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    ZV_CORBA::ORBInitOptions options;
    options.overrides = {{"orb_plugins", ZV_Config::StringList{c.plugin}}};
    if (!c.shlib_name.empty()) {
      options.overrides.emplace_back(std::string("plugins:") + c.plugin + ":shlib_name",
                                     c.shlib_name);
    }
    try {
      ZV_CORBA::ZV_ORB_var orb = init_orb("app", {}, &options);
      ADD_FAILURE() << "ORB_init succeeded";
      orb->destroy();
    } catch (const CORBA::INITIALIZE& e) {
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      EXPECT_NE(ZV_CORBA::ORB_init_error().find(c.named), std::string::npos)
          << ZV_CORBA::ORB_init_error();
      EXPECT_NE(ZV_CORBA::ORB_init_error().find(c.plugin), std::string::npos)
          << ZV_CORBA::ORB_init_error();
    }
  }
}

}  // namespace
