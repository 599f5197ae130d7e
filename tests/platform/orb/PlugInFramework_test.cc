// The plug-in manager and how ORB_init drives the ORB plug-ins it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/orb/PlugIn.h"
#include "tests/support/RecordingPlugIn.h"
#include "tests/support/CallLog.h"
#include "tests/support/TestOrb.h"

namespace {

using ZV_PlatformTest::init_orb;
using ZV_PlatformTest::RecordingPlugIn;
using ZV_PlatformTest::ScopedOrb;
using ZV_PlatformTest::ScopedPlugIn;
using ZV_PlatformTest::starting_with;

// A plug-in that is not an ORB plug-in.
class OtherPlugIn : public virtual ZV_PlugIn::PlugIn, public ZV_CORBA::RefCountedLocalObject {
 public:
  explicit OtherPlugIn(std::string name) : m_name(std::move(name)) {}
  CORBA::UShort plugin_flags() override { return 0; }
  // The caller owns the returned copy and has to free it, which registered_names does with a
  // String_var.
  char* plugin_name() override { return CORBA::string_dup(m_name.c_str()); }

 private:
  // Private, so that an instance can be neither a local variable nor deleted from outside: it ends
  // when its last reference is released.
  ~OtherPlugIn() override = default;
  const std::string m_name;
};

// Reads the names through a snapshot, so the result has the manager's own order, which the tests
// below compare directly.
std::vector<std::string> registered_names() {
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  std::vector<std::string> names;
  for (ZV_PlugIn::PlugIn_var& p : manager->snapshot()) {
    CORBA::String_var name = p->plugin_name();
    names.emplace_back(name.in());
  }
  return names;
}

TEST(PlugInManager, KeepsPlugInsInRegistrationOrderUntilUnregistered) {
  ZV_Test::CallLog log;
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  ZV_PlugIn::PlugInManager_var again = ZV_PlugIn::plugin_manager();
  EXPECT_EQ(manager.in(), again.in()) << "one manager per process";
  // The manager is shared by the whole process, so this holds only if earlier tests took their
  // plug-ins out again.
  ASSERT_EQ(registered_names(), std::vector<std::string>{});

  ZV_ORBPlugIn::ORBPlugIn_var a = new RecordingPlugIn(log, "a", {});
  ZV_ORBPlugIn::ORBPlugIn_var b = new RecordingPlugIn(log, "b", {});
  ZV_PlugIn::PlugIn_var c = new OtherPlugIn("c");
  ZV_ORBPlugIn::ORBPlugIn_var a2 = new RecordingPlugIn(log, "a", {});
  // Works for plug-ins built on RefCountedLocalObject, as both classes used here are. For another
  // kind the cast would give null and the call would fail.
  auto count = [](CORBA::Object_ptr p) {
    return dynamic_cast<ZV_CORBA::RefCountedLocalObject*>(p)->_refcount_value();
  };

  // The casts give the list one element type: a and b are ORBPlugIn references, c is a plain
  // PlugIn.
  for (ZV_PlugIn::PlugIn_ptr p : {ZV_PlugIn::PlugIn_ptr(a.in()), ZV_PlugIn::PlugIn_ptr(b.in()),
                                  c.in()}) {
    manager->register_plugin(p);
  }
  manager->register_plugin(ZV_PlugIn::PlugIn::_nil());  // ignored
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(count(a.in()), 2u) << "the manager keeps a reference";
  {
    // Scoped so that the snapshot's references end with the block. Inside it, a is held by the
    // variable, the manager and the snapshot, which makes 3; after it the count is back to 2.
    std::vector<ZV_PlugIn::PlugIn_var> snapshot = manager->snapshot();
    EXPECT_EQ(snapshot[0].in(), a.in());
    EXPECT_EQ(count(a.in()), 3u) << "a snapshot holds references of its own";
  }
  EXPECT_EQ(count(a.in()), 2u);

  // Same name: the new plug-in takes the old one's place.
  manager->register_plugin(a2.in());
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"a", "b", "c"}));
  // The replacement sits at index 0, where the old one was, and not at the end. The manager has
  // let go of the old plug-in, so the variable a holds its last reference.
  EXPECT_EQ(manager->snapshot()[0].in(), a2.in());
  EXPECT_EQ(count(a.in()), 1u);

  manager->unregister_plugin("b");
  // An unknown name and a null name are ignored: the list checked next has lost only "b".
  manager->unregister_plugin("not_registered");
  manager->unregister_plugin(nullptr);
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(manager->is_registered("c"));
  EXPECT_FALSE(manager->is_registered("b"));
  EXPECT_EQ(count(b.in()), 1u);

  manager->unregister_plugin("a");
  manager->unregister_plugin("c");
  EXPECT_EQ(registered_names(), std::vector<std::string>{});
  EXPECT_EQ(count(a2.in()), 1u);
  EXPECT_EQ(count(c.in()), 1u);
}

// Two ORB plug-ins and one of another kind are registered together. The log shows who was asked
// for a state, who was called afterwards, and that the third kind plays no part in ORB start-up.
TEST(PlugInFramework, AsksEveryOrbPlugInForAStateAndCallsOnlyTheStatesItGot) {
  ZV_Test::CallLog log;
  ScopedPlugIn declines(log, "declines", ZV_PlatformTest::declining());
  ScopedPlugIn serves(log, "serves");
  ZV_PlugIn::PlugIn_var other = new OtherPlugIn("other");
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  manager->register_plugin(other.in());

  {
    ScopedOrb orb(init_orb("o"));
    // Both create calls come before the first post_init, so a plug-in's post_init runs after the
    // others have been asked for their states.
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"declines@o.create", "serves@o.create",
                                                     "serves@o.post_init"}));
  }
  // No ScopedPlugIn looks after this one. Left registered, it would break the empty-manager check
  // of the test above if that ran later.
  manager->unregister_plugin("other");
  // Read after the ORB has ended, so it also shows that a declining plug-in gets no shut-down
  // calls.
  EXPECT_EQ(starting_with(log.calls(), "declines"),
            std::vector<std::string>{"declines@o.create"});
  EXPECT_EQ(starting_with(log.calls(), "serves"),
            (std::vector<std::string>{"serves@o.create", "serves@o.post_init",
                                      "serves@o.pre_shutdown", "serves@o.orb_shutdown",
                                      "serves@o.post_shutdown", "serves@o.destroyed"}));
}

// An exception of one plug-in's start-up (the second of three).
struct StartupFailure {
  // Becomes part of the test's name, so it has to be unique in the suite and made of letters,
  // digits or underscores.
  const char* label;
  // The step in which p2 fails, spelled as in the log: "create" or "post_init".
  std::string fail_in;
  std::function<void()> raise;
  // Built from the caught type and its number, for example "NO_RESOURCES 7", so that a changed
  // minor code is noticed as well as a changed type.
  const char* seen;  // what the caller of ORB_init catches
  // The calls of each state, "p1", "p2", "p3".
  std::vector<std::string> p1, p2, p3;
};

// googletest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const StartupFailure& c, std::ostream* os) { *os << c.label; }

// Has no base class in common with CORBA or standard exceptions, so it reaches the handler below
// only if ORB_init lets foreign types through unchanged.
struct PlugInFailure {
  int code;
};

class PlugInFrameworkStartup : public testing::TestWithParam<StartupFailure> {};

// The failing plug-in stands in the middle, so one neighbour has already done the step when it
// fails and the other has not. Their logs show how far start-up got and how it was undone.
TEST_P(PlugInFrameworkStartup, AFailingPlugInFailsOrbInitWithItsException) {
  const StartupFailure& param = GetParam();
  ZV_Test::CallLog log;
  {
    ScopedPlugIn p1(log, "p1");
    ScopedPlugIn p2(log, "p2", ZV_PlatformTest::failing(param.fail_in, param.raise));
    ScopedPlugIn p3(log, "p3");

    std::string seen = "nothing";
    try {
      ZV_CORBA::ZV_ORB_var orb = init_orb("o");
      // Reached only if ORB_init succeeds against expectation. The ORB is then ended here, so that
      // it does not disturb the check of the next ORB; seen stays "nothing" and fails the
      // comparison.
      orb->destroy();
    } catch (const CORBA::NO_RESOURCES& e) {
      seen = "NO_RESOURCES " + std::to_string(e.minor());
    } catch (const PlugInFailure& e) {
      seen = "PlugInFailure " + std::to_string(e.code);
    } catch (...) {
      seen = "something else";
    }
    EXPECT_EQ(seen, param.seen);
    const std::vector<std::string> calls = log.calls();
    EXPECT_EQ(starting_with(calls, "p1@o"), param.p1);
    EXPECT_EQ(starting_with(calls, "p2@o"), param.p2);
    EXPECT_EQ(starting_with(calls, "p3@o"), param.p3);
  }

  // The failed ORB left omniORB as it found it: the next ORB is the first
  // of a new omniORB.
  ZV_Test::TestOrb next;
  PortableServer::POA_var omni_root = PortableServer::POA::_narrow(
      CORBA::Object_var(next.orb()->omni_orb()->resolve_initial_references("RootPOA")).in());
  // Only the first ORB on an omniORB uses its RootPOA directly; a later one gets a child POA. Had
  // the failed ORB still been counted, these two would differ.
  EXPECT_EQ(next.root_poa(), omni_root.in());
}

// Both failing steps are tried with a CORBA exception and with a foreign one. The expected calls
// are the same within each pair, so the exception's type changes what the caller catches and
// nothing in the clean-up.
INSTANTIATE_TEST_SUITE_P(
    Failures, PlugInFrameworkStartup,
    testing::Values(
        // No state gets post_init; those made are released, later plug-ins
        // are not asked.
        StartupFailure{"CreateRaisesSystemException",
                       "create",
                       [] { throw CORBA::NO_RESOURCES(7, CORBA::COMPLETED_NO); },
                       "NO_RESOURCES 7",
                       {"p1@o.create", "p1@o.destroyed"},
                       {"p2@o.create"},
                       {}},
        StartupFailure{"CreateRaisesOtherException",
                       "create",
                       [] { throw PlugInFailure{3}; },
                       "PlugInFailure 3",
                       {"p1@o.create", "p1@o.destroyed"},
                       {"p2@o.create"},
                       {}},
        // The states whose post_init ran are shut down; the failing one
        // and those after it are only released.
        StartupFailure{"PostInitRaisesSystemException",
                       "post_init",
                       [] { throw CORBA::NO_RESOURCES(9, CORBA::COMPLETED_NO); },
                       "NO_RESOURCES 9",
                       {"p1@o.create", "p1@o.post_init", "p1@o.pre_shutdown", "p1@o.orb_shutdown",
                        "p1@o.post_shutdown", "p1@o.destroyed"},
                       {"p2@o.create", "p2@o.post_init", "p2@o.destroyed"},
                       {"p3@o.create", "p3@o.destroyed"}},
        StartupFailure{"PostInitRaisesOtherException",
                       "post_init",
                       [] { throw PlugInFailure{4}; },
                       "PlugInFailure 4",
                       {"p1@o.create", "p1@o.post_init", "p1@o.pre_shutdown", "p1@o.orb_shutdown",
                        "p1@o.post_shutdown", "p1@o.destroyed"},
                       {"p2@o.create", "p2@o.post_init", "p2@o.destroyed"},
                       {"p3@o.create", "p3@o.destroyed"}}),
    [](const testing::TestParamInfo<StartupFailure>& info) { return info.param.label; });

}  // namespace
