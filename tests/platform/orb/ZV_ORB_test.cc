// Logical ORBs over the process's single omniORB ORB: identity, argv,
// initial references, root POAs, references as strings, shut-down of the
// per-ORB states, destroy and the end of omniORB.
#include <gtest/gtest.h>

#include <CosTransactions.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/base/RefCounted.h"
#include "platform/config/DomainConfiguration.h"
#include "tests/support/RecordingPlugIn.h"
#include "tests/support/CallLog.h"
#include "tests/support/EventFile.h"
#include "tests/support/Gate.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace std::chrono_literals;
using ZV_PlatformTest::Argv;
using ZV_PlatformTest::init_orb;
using ZV_PlatformTest::ScopedOrb;
using ZV_PlatformTest::ScopedPlugIn;

// A transaction control that has nothing to give: enough to have a real
// object to make references of.
class PlainControl : public virtual POA_CosTransactions::Control {
 public:
  // Nil is a valid answer here, so a call that returns it without an exception has completed
  // normally.
  CosTransactions::Terminator_ptr get_terminator() override {
    return CosTransactions::Terminator::_nil();
  }
  // Raises a user exception that the tests can recognise: seeing Unavailable on the client side
  // shows that the call arrived at this servant.
  CosTransactions::Coordinator_ptr get_coordinator() override {
    throw CosTransactions::Unavailable();
  }
};

// Takes over the string and frees it once the copy is made. The argument must not be null, since
// std::string cannot be built from a null pointer.
std::string str(char* owned) {
  CORBA::String_var s = owned;
  return s.in();
}

// Runs ORB_init with the identifier given as an argument, in argv or in both. An argument that is
// not empty wins over -ORBid, as the last row shows. The name follows the identifier that was
// finally chosen, unless -ORBname sets it.
TEST(LogicalOrb, HasTheIdentifierItWasGivenAndANameThatDefaultsToIt) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
    const char* want_id;
    const char* want_name;
  };
  const Case cases[] = {
      {"app", {}, "app", "app"},
      {"app", {"-ORBname", "shop.front"}, "app", "shop.front"},
      {"app", {"-ORBname=shop.back"}, "app", "shop.back"},
      {"", {"-ORBid", "from_argv"}, "from_argv", "from_argv"},
      {"", {"-ORBid=from_argv", "-ORBname", "n"}, "from_argv", "n"},
      {"app", {"-ORBid", "ignored"}, "app", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + (c.args.empty() ? "" : c.args[0]));
    ScopedOrb orb(init_orb(c.id, c.args));
    EXPECT_EQ(str(orb->get_orb_id()), c.want_id);
    EXPECT_EQ(str(orb->id()), c.want_id);
    EXPECT_EQ(str(orb->get_orb_name()), c.want_name);
  }
}

// Mixes platform options, an omniORB option and ordinary words in one argv, with values both after
// "=" and as separate words. The first ORB takes the route that starts omniORB, the second the one
// that finds it running.
TEST(LogicalOrb, TakesThePlatformOptionsOutOfArgvBeforeOmniOrbSeesThem) {
  ZV_Test::TempDir dir;
  // An empty file is enough: the test looks at which file was picked, and "shop" in this directory
  // has to lead to shop.toml.
  const std::string domain_file = dir.write("shop.toml", "");
  Argv first({"prog", "-ORBname", "n", "-keep", "-ORBconfig_domains_dir=" + dir.path(), "x",
              "-ORBdomain_name", "shop", "-ORBid=i", "-ORBtraceLevel", "0", "last"});
  // Has to stay alive to the end of the test, since it is what keeps omniORB up for the second
  // ORB.
  ScopedOrb a(ZV_CORBA::ORB_init(first.argc, first.argv(), ""));
  EXPECT_EQ(first.remaining(), (std::vector<std::string>{"prog", "-keep", "x", "last"}));
  EXPECT_EQ(first.argv()[first.argc], nullptr);
  EXPECT_EQ(str(a->get_orb_id()), "i");
  EXPECT_EQ(str(a->get_orb_name()), "n");
  EXPECT_EQ(a->configuration()->file_path(), domain_file);
  // The 12 words include the program name and the options already removed, while argv itself is
  // down to 4 words.
  EXPECT_EQ(a->init_arguments().size(), 12u) << "kept as given";

  // omniORB is already up: a later ORB's remaining -ORB options are dropped.
  Argv second({"prog", "-ORBname", "m", "-ORBtraceLevel", "0", "-y"});
  ScopedOrb b(ZV_CORBA::ORB_init(second.argc, second.argv(), "second"));
  EXPECT_EQ(second.remaining(), (std::vector<std::string>{"prog", "-y"}));
  EXPECT_EQ(str(b->get_orb_name()), "m");
}

// The exception carries no text, so the reason is read from ORB_init_error. In the first four rows
// an option stands last without its value; the fifth fails later, in omniORB, and the message has
// to say so.
TEST(LogicalOrb, BadOptionFailsWithInitializeAndAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the message must name
  };
  const Case cases[] = {
      {{"prog", "-ORBname"}, "-ORBname"},
      {{"prog", "-x", "-ORBconfig_domains_dir"}, "-ORBconfig_domains_dir"},
      {{"prog", "-ORBdomain_name"}, "-ORBdomain_name"},
      {{"prog", "-ORBid"}, "-ORBid"},
      // An option neither the platform nor omniORB knows.
      {{"prog", "-ORBno_such_option", "1"}, "omniORB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Argv argv(c.args);
    try {
      ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argv.argc, argv.argv(), "app");
      ADD_FAILURE() << "ORB_init accepted the arguments";
      // Only for the case that ORB_init wrongly succeeds, so that the ORB does not live on into
      // the next row.
      orb->destroy();
    } catch (const CORBA::INITIALIZE& e) {
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      EXPECT_NE(ZV_CORBA::ORB_init_error().find(c.named), std::string::npos)
          << ZV_CORBA::ORB_init_error();
    }
  }
  // Nothing was left behind: the next ORB starts normally and clears the
  // message.
  ScopedOrb orb(init_orb("app"));
  EXPECT_EQ(ZV_CORBA::ORB_init_error(), "");
}

TEST(LogicalOrb, AcceptsAnEmptyArgv) {
  int argc = 0;
  // With argc 0 and a null argv there is no program name either, so ORB_init must not read
  // argv[0].
  ScopedOrb orb(ZV_CORBA::ORB_init(argc, nullptr, "bare"));
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(str(orb->get_orb_name()), "bare");
}

// A configuration that knows one key.
class FixedConfiguration : public virtual ZV_Config::Configuration,
                           public ZV_CORBA::RefCountedLocalObject {
 public:
  // Writes to value for the one known key and leaves it alone otherwise. The key must not be null,
  // since it goes into a std::string.
  CORBA::Boolean get_long(const char* key, CORBA::Long& value) override {
    if (std::string(key) != "answer") return false;
    value = 42;
    return true;
  }
  CORBA::Boolean get_boolean(const char*, CORBA::Boolean&) override { return false; }
  CORBA::Boolean get_string(const char*, CORBA::String_out) override { return false; }
};

// Follows the reference count of a configuration passed in through the options. The ORB has to
// publish that very object and hold it by a reference of its own, which it gives back when
// destroyed.
TEST(LogicalOrb, PublishesAnInjectedConfigurationWithoutTakingIt) {
  ZV_Config::Configuration_var injected = new FixedConfiguration;
  auto count = [&] {
    return dynamic_cast<FixedConfiguration*>(injected.in())->_refcount_value();
  };
  ZV_CORBA::ORBInitOptions options;
  // A plain pointer: the variable injected keeps its own reference, so the count of 2 below is
  // this one and the ORB's.
  options.configuration = injected.in();
  ScopedOrb orb(init_orb("app", {}, &options));
  EXPECT_EQ(count(), 2u) << "the ORB holds a reference of its own";
  ZV_Config::Configuration_var published = ZV_Config::Configuration::_narrow(
      CORBA::Object_var(orb->resolve_initial_references("ZV_Configuration")).in());
  EXPECT_EQ(published.in(), injected.in());
  CORBA::Long answer = 0;
  EXPECT_TRUE(published->get_long("answer", answer));
  EXPECT_EQ(answer, 42);
  // The platform's own settings still come from its own configuration.
  EXPECT_NE(static_cast<ZV_Config::Configuration_ptr>(orb->configuration()), injected.in());
  // Drops the reference that resolving added. Otherwise the count after destroy would be 2, even
  // with the ORB's reference released.
  published = ZV_Config::Configuration::_nil();
  orb.destroy();
  EXPECT_EQ(count(), 1u);
}

// Compares object identity between two ORBs alive at the same time. Names that the platform
// provides must give different objects, a name it lacks must give omniORB's own object, and an
// unknown name must raise InvalidName.
TEST(LogicalOrb, InitialReferencesAreItsOwnAndFallBackToOmniOrbs) {
  ScopedOrb a(init_orb("a"));
  ScopedOrb b(init_orb("b"));
  for (const char* name : {"ZV_Configuration", "ZV_EventLog", "TransactionCurrent", "RootPOA"}) {
    SCOPED_TRACE(name);
    CORBA::Object_var in_a = a->resolve_initial_references(name);
    CORBA::Object_var in_b = b->resolve_initial_references(name);
    ASSERT_FALSE(CORBA::is_nil(in_a.in()));
    ASSERT_FALSE(CORBA::is_nil(in_b.in()));
    EXPECT_NE(in_a.in(), in_b.in()) << "each logical ORB has its own";
  }
  ZV_Config::Configuration_var config = ZV_Config::Configuration::_narrow(
      CORBA::Object_var(a->resolve_initial_references("ZV_Configuration")).in());
  EXPECT_FALSE(CORBA::is_nil(config.in()));
  ZV_Logging::EventLog_var log = ZV_Logging::EventLog::_narrow(
      CORBA::Object_var(a->resolve_initial_references("ZV_EventLog")).in());
  EXPECT_FALSE(CORBA::is_nil(log.in()));

  // Names the ORB does not have come from omniORB.
  CORBA::Object_var ours = a->resolve_initial_references("POACurrent");
  CORBA::Object_var omni = a->omni_orb()->resolve_initial_references("POACurrent");
  EXPECT_EQ(ours.in(), omni.in());
  // The temporary Object_var would release the reference if the call returned one after all.
  EXPECT_THROW(CORBA::Object_var(a->resolve_initial_references("NoSuchService")),
               CORBA::ORB::InvalidName);

  // A registration is visible only in the ORB that made it.
  a->register_initial_reference("Published", a->root_poa(), false);
  CORBA::Object_var published = a->resolve_initial_references("Published");
  EXPECT_EQ(published.in(), a->root_poa());
  EXPECT_THROW(CORBA::Object_var(b->resolve_initial_references("Published")),
               CORBA::ORB::InvalidName);

  // The list joins both sources: "Published" was registered above, while "POACurrent" comes from
  // omniORB.
  CORBA::ORB::ObjectIdList_var names = a->list_initial_services();
  std::vector<std::string> listed;
  for (CORBA::ULong i = 0; i < names->length(); ++i) listed.emplace_back(names[i].in());
  for (const char* name : {"Published", "ZV_EventLog", "TransactionCurrent", "POACurrent"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
}

TEST(LogicalOrb, RegisterInitialReferenceReplacesOnlyWhenAsked) {
  ScopedOrb orb(init_orb("app"));
  // root_poa lends its pointer, so it is duplicated before the _var takes charge of releasing it.
  CORBA::Object_var first = CORBA::Object::_duplicate(orb->root_poa());
  CORBA::Object_var second = orb->omni_orb()->resolve_initial_references("POACurrent");
  auto resolved = [&](const char* name) {
    return CORBA::Object_var(orb->resolve_initial_references(name));
  };

  orb->register_initial_reference("Service", first.in(), false);
  EXPECT_THROW(orb->register_initial_reference("Service", second.in(), false),
               CORBA::ORB::InvalidName);
  // Without the third argument the call refuses to replace, just as with false.
  EXPECT_THROW(orb->register_initial_reference("Service", second.in()), CORBA::ORB::InvalidName);
  // The two refused calls must have left the first registration in place.
  EXPECT_EQ(resolved("Service").in(), first.in());
  orb->register_initial_reference("Service", second.in(), true);
  EXPECT_EQ(resolved("Service").in(), second.in());

  // The ORB's own table wins over omniORB's.
  orb->register_initial_reference("POACurrent", first.in(), true);
  EXPECT_EQ(resolved("POACurrent").in(), first.in());

  struct Bad {
    const char* name;
    CORBA::Object_ptr obj;
  };
  for (const Bad& bad : {Bad{"", first.in()}, Bad{nullptr, first.in()},
                         Bad{"Nil", CORBA::Object::_nil()}}) {
    // Tried both ways, because permission to replace must not let an empty name, a null name or a
    // nil object through.
    for (CORBA::Boolean replace : {false, true}) {
      try {
        orb->register_initial_reference(bad.name, bad.obj, replace);
        ADD_FAILURE() << "accepted " << (bad.name ? bad.name : "(null)");
      } catch (const CORBA::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0u);
        EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
      }
    }
  }
}

// Places the root POAs of two ORBs side by side. The first ORB uses omniORB's RootPOA itself, and
// the second gets a child of it, which is what keeps their POA names apart and lets the second be
// shut down without touching the first.
TEST(LogicalOrb, LaterOrbsGetARootPoaOfTheirOwn) {
  ScopedOrb a(init_orb("a"));
  ScopedOrb b(init_orb("b"));
  PortableServer::POA_var omni_root = PortableServer::POA::_narrow(
      CORBA::Object_var(a->omni_orb()->resolve_initial_references("RootPOA")).in());
  PortableServer::POA_var root_a = PortableServer::POA::_narrow(
      CORBA::Object_var(a->resolve_initial_references("RootPOA")).in());
  PortableServer::POA_var root_b = PortableServer::POA::_narrow(
      CORBA::Object_var(b->resolve_initial_references("RootPOA")).in());

  EXPECT_EQ(root_a.in(), omni_root.in()) << "the first ORB uses omniORB's RootPOA";
  EXPECT_EQ(a->root_poa(), root_a.in());
  ASSERT_NE(root_b.in(), omni_root.in());
  EXPECT_EQ(b->root_poa(), root_b.in());
  EXPECT_EQ(PortableServer::POA_var(root_b->the_parent()).in(), omni_root.in());

  PortableServer::POAManager_var manager_a = root_a->the_POAManager();
  PortableServer::POAManager_var manager_b = root_b->the_POAManager();
  EXPECT_NE(manager_a.in(), manager_b.in());
  // A holding manager queues requests, so objects under this POA are not served until someone
  // activates it.
  EXPECT_EQ(manager_b->get_state(), PortableServer::POAManager::HOLDING);

  // POA names do not collide between the two ORBs.
  CORBA::PolicyList none;
  // A nil manager makes create_POA give the new POA a manager of its own. "service" can be used
  // twice because sibling POAs need different names and these two have different parents.
  PortableServer::POA_var in_a =
      root_a->create_POA("service", PortableServer::POAManager::_nil(), none);
  PortableServer::POA_var in_b =
      root_b->create_POA("service", PortableServer::POAManager::_nil(), none);
  EXPECT_NE(in_a.in(), in_b.in());

  // Shutting the ORB down destroys its own root POA, and only that.
  const std::string b_root_name = str(root_b->the_name());
  b->shutdown(true);
  // With false, find_POA does not try to activate a missing adapter, so absence shows up as
  // AdapterNonExistent.
  EXPECT_THROW(PortableServer::POA_var(omni_root->find_POA(b_root_name.c_str(), false)),
               PortableServer::POA::AdapterNonExistent);
  EXPECT_NO_THROW(PortableServer::POA_var(root_a->find_POA("service", false)));
}

// Turns a reference into a string in one ORB and back in both. A real call follows, because a
// string that parses could still lead nowhere.
TEST(LogicalOrb, ObjectReferencesTravelAsStringsBetweenOrbs) {
  ZV_Test::TestOrb a;
  ZV_Test::TestOrb::Options b_options;
  b_options.id = "b";
  ZV_Test::TestOrb b(b_options);
  PortableServer::Servant_var<PlainControl> servant = new PlainControl;
  CORBA::Object_var ref = a.activate(servant.in());

  CORBA::String_var text = a.orb()->object_to_string(ref.in());
  // True only when "IOR:" stands at the very start, since rfind may not look beyond position 0.
  ASSERT_EQ(std::string(text.in()).rfind("IOR:", 0), 0u);
  for (ZV_CORBA::ZV_ORB_ptr orb : {a.orb(), b.orb()}) {
    CORBA::Object_var back = orb->string_to_object(text.in());
    // Equivalence and not pointer equality, because reading the string may create another
    // reference to the same object.
    EXPECT_TRUE(back->_is_equivalent(ref.in()));
    CosTransactions::Control_var control = CosTransactions::Control::_narrow(back.in());
    ASSERT_FALSE(CORBA::is_nil(control.in()));
    EXPECT_THROW(CosTransactions::Coordinator_var(control->get_coordinator()),
                 CosTransactions::Unavailable);
  }
}

// Shut-down with three plug-ins, the second of which may raise in one phase.
struct ShutdownCase {
  const char* label;
  // The phase in which p2 raises, empty if nothing does. It is also searched for in the reported
  // message.
  std::string fail_in;
  std::function<void()> raise;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.label; }

class LogicalOrbShutdown : public testing::TestWithParam<ShutdownCase> {};

// Drives a complete shut-down and compares the exact order of calls. An exception in the middle
// plug-in must stop neither the other states nor the later phases, so the expected calls are the
// same for all parameters; only the event file differs.
TEST_P(LogicalOrbShutdown, RunsEachPhaseOnceOnEveryStateLastCreatedFirst) {
  const ShutdownCase& param = GetParam();
  ZV_Test::CallLog log;
  ScopedPlugIn p1(log, "p1");
  ScopedPlugIn p2(log, "p2", ZV_PlatformTest::failing(param.fail_in, param.raise));
  ScopedPlugIn p3(log, "p3");
  ZV_Test::TempDir dir;
  ZV_Test::EventFile events(dir.file("events.jsonl"));
  ZV_CORBA::ORBInitOptions options;
  // Sends this ORB's events to a file, which is how an exception raised in a phase can be seen
  // after shutdown has returned.
  options.overrides = {{"event_log:sink", std::string("jsonl:" + events.path())}};
  ScopedOrb orb(init_orb("o", {}, &options));
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"p1@o.create", "p2@o.create", "p3@o.create",
                                                   "p1@o.post_init", "p2@o.post_init",
                                                   "p3@o.post_init"}));
  // Clears the six start-up calls, so that the counts below are those of the shut-down.
  log.clear();

  orb->shutdown(true);
  std::vector<std::string> calls = log.calls();
  // Three states go through three phases, which makes 9 calls, and are then released, which makes
  // 12. ASSERT, because the ranges taken below need that many elements.
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 9),
            (std::vector<std::string>{"p3@o.pre_shutdown", "p2@o.pre_shutdown",
                                      "p1@o.pre_shutdown", "p3@o.orb_shutdown",
                                      "p2@o.orb_shutdown", "p1@o.orb_shutdown",
                                      "p3@o.post_shutdown", "p2@o.post_shutdown",
                                      "p1@o.post_shutdown"}));
  std::vector<std::string> released(calls.begin() + 9, calls.end());
  // The order in which the states are released is left open, so the names are sorted before they
  // are compared.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released,
            (std::vector<std::string>{"p1@o.destroyed", "p2@o.destroyed", "p3@o.destroyed"}));

  // Never twice.
  orb->shutdown(true);
  orb->shutdown(false);
  orb.destroy();
  // Two more shutdown calls and a destroy have added nothing to the 12.
  EXPECT_EQ(log.calls().size(), 12u);

  // A phase that raised is reported as an error of the platform.
  std::vector<nlohmann::json> reported;
  for (const auto& e : events.events()) {
    // Keeps the platform's own events and passes over those that other subsystems may write to the
    // same file.
    if (e.at("subsystem") == "ZV_CORE") reported.push_back(e);
  }
  if (param.fail_in.empty()) {
    EXPECT_TRUE(reported.empty());
  } else {
    // One phase raised once, so there must be exactly one report: neither swallowed nor repeated
    // for the later phases.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].at("priority"), ZV_Logging::PRIORITY_ERROR);
    EXPECT_NE(reported[0].at("message").get<std::string>().find(param.fail_in),
              std::string::npos)
        << reported[0].dump();
  }
}

// A CORBA exception, a standard one and a plain int, one per phase, so that a handler for only
// some of these types would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Phases, LogicalOrbShutdown,
    testing::Values(
        ShutdownCase{"NothingRaises", "", nullptr},
        ShutdownCase{"PreShutdownRaisesSystemException", "pre_shutdown",
                     [] { throw CORBA::INTERNAL(5, CORBA::COMPLETED_NO); }},
        ShutdownCase{"OrbShutdownRaisesStdException", "orb_shutdown",
                     [] { throw std::runtime_error("orb_shutdown failed"); }},
        ShutdownCase{"PostShutdownRaisesAnythingElse", "post_shutdown", [] { throw 42; }}),
    [](const testing::TestParamInfo<ShutdownCase>& info) { return info.param.label; });

TEST(LogicalOrb, ShutdownConcernsOnlyTheOrbsOwnStates) {
  ZV_Test::CallLog log;
  ScopedPlugIn plugin(log, "p");
  ScopedOrb a(init_orb("a"));
  ScopedOrb b(init_orb("b"));
  log.clear();
  a->shutdown(true);
  EXPECT_EQ(ZV_PlatformTest::starting_with(log.calls(), "p@b").size(), 0u);
  // The log was cleared after start-up, so 4 stands for the three shut-down phases and the release
  // of the state.
  EXPECT_EQ(ZV_PlatformTest::starting_with(log.calls(), "p@a").size(), 4u);
  b.destroy();
  EXPECT_EQ(ZV_PlatformTest::starting_with(log.calls(), "p@b").size(), 4u);
}

// Follows omniORB through the life of two logical ORBs: the first destroy must leave it running,
// the second must end it, and a third ORB must then get a new one that really serves requests.
TEST(LogicalOrb, DestroyEndsTheOrbAndTheLastOneEndsOmniOrb) {
  ZV_Test::CallLog log;
  ScopedPlugIn plugin(log, "p");
  ZV_CORBA::ZV_ORB_var a = init_orb("a");
  ZV_CORBA::ZV_ORB_var b = init_orb("b");
  // A reference of the test's own, so that omniORB can still be asked after both logical ORBs have
  // given it up.
  CORBA::ORB_var omni = CORBA::ORB::_duplicate(a->omni_orb());

  a->destroy();
  EXPECT_EQ(ZV_PlatformTest::starting_with(log.calls(), "p@a"),
            (std::vector<std::string>{"p@a.create", "p@a.post_init", "p@a.pre_shutdown",
                                      "p@a.orb_shutdown", "p@a.post_shutdown", "p@a.destroyed"}))
      << "destroy shuts down first";
  // A destroyed ORB still answers calls, but with OBJECT_NOT_EXIST, so holding on to a reference
  // does not keep it usable.
  EXPECT_THROW(CORBA::Object_var(a->resolve_initial_references("RootPOA")),
               CORBA::OBJECT_NOT_EXIST);
  EXPECT_THROW(a->register_initial_reference("X", b->root_poa(), true), CORBA::OBJECT_NOT_EXIST);
  a->destroy();  // a second destroy does nothing
  // omniORB lives on for b.
  EXPECT_NO_THROW(CORBA::Object_var(omni->resolve_initial_references("RootPOA")));

  b->destroy();
  EXPECT_THROW(CORBA::Object_var(omni->resolve_initial_references("RootPOA")),
               CORBA::OBJECT_NOT_EXIST);

  // A fresh omniORB: the new first ORB has omniORB's new RootPOA and serves.
  ZV_Test::TestOrb c;
  // omni still holds the old ORB object, so the new one cannot have been given the same address by
  // chance.
  EXPECT_NE(c.orb()->omni_orb(), omni.in());
  PortableServer::POA_var new_root = PortableServer::POA::_narrow(
      CORBA::Object_var(c.orb()->omni_orb()->resolve_initial_references("RootPOA")).in());
  EXPECT_EQ(c.root_poa(), new_root.in());
  PortableServer::Servant_var<PlainControl> servant = new PlainControl;
  CORBA::Object_var ref = c.activate(servant.in());
  CORBA::String_var text = c.orb()->object_to_string(ref.in());
  CosTransactions::Control_var control =
      ZV_Test::narrow<CosTransactions::Control>(CORBA::Object_var(c.resolve(text.in())).in());
  EXPECT_TRUE(CORBA::is_nil(CosTransactions::Terminator_var(control->get_terminator()).in()));
}

TEST(LogicalOrb, RunReturnsOnceTheOrbIsShutDownFromAnotherThread) {
  ScopedOrb orb(init_orb("app"));
  // launch::async forces a thread of its own. A deferred call would not start until get, and
  // wait_for would report neither timeout nor ready.
  std::future<void> running = std::async(std::launch::async, [&] { orb->run(); });
  EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout) << "run() returned early";
  orb->shutdown(true);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // Rethrows here whatever run may have thrown in the other thread.
  running.get();
  // And at once when it is already shut down.
  std::future<void> again = std::async(std::launch::async, [&] { orb->run(); });
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
}

// A control whose get_terminator waits for a gate; counts its destruction.
class SlowControl : public virtual POA_CosTransactions::Control {
 public:
  // Keeps references to the gates and the counter, so the test has to declare them where they
  // outlive the servant.
  SlowControl(ZV_Test::Gate& entered, ZV_Test::Gate& release, std::atomic<int>& destroyed)
      : m_entered(entered), m_release(release), m_destroyed(destroyed) {}
  ~SlowControl() override { ++m_destroyed; }
  CosTransactions::Terminator_ptr get_terminator() override {
    // Opened first, so that the test knows the request is inside the servant before it goes on;
    // the thread then stays here until release is opened.
    m_entered.open();
    m_release.wait();
    return CosTransactions::Terminator::_nil();
  }
  CosTransactions::Coordinator_ptr get_coordinator() override {
    throw CosTransactions::Unavailable();
  }

 private:
  ZV_Test::Gate& m_entered;
  ZV_Test::Gate& m_release;
  std::atomic<int>& m_destroyed;
};

// Holds a request inside a servant while the ORB is shut down without waiting, then destroyed.
// shutdown(false) has to come back at once, whereas destroy may return only after the request has
// finished and the servant is gone.
TEST(LogicalOrb, ShutdownWithoutWaitingEndsTheOrbsPoasBeforeDestroyReturns) {
  ZV_Test::TestOrb orb;
  CORBA::PolicyList none;
  // Shares the root POA's manager, so it accepts requests whenever the root POA does.
  PortableServer::POA_var child = orb.root_poa()->create_POA(
      "slow", PortableServer::POAManager_var(orb.root_poa()->the_POAManager()).in(), none);
  ZV_Test::Gate entered, release;
  std::atomic<int> destroyed{0};
  CosTransactions::Control_var control;
  {
    PortableServer::Servant_var<SlowControl> servant = new SlowControl(entered, release, destroyed);
    PortableServer::ObjectId_var id = child->activate_object(servant.in());
    control = ZV_Test::narrow<CosTransactions::Control>(
        CORBA::Object_var(child->id_to_reference(id.in())).in());
  }  // the POA holds the servant's only reference
  // The call blocks, so it needs a thread of its own. It may end in a CORBA exception because of
  // the shut-down, and one that left the thread would terminate the process.
  std::thread caller([&] {
    try {
      CosTransactions::Terminator_var t = control->get_terminator();
    } catch (const CORBA::Exception&) {
    }
  });
  // Without this wait the shut-down could come before the request, and there would be nothing
  // under way to wait for.
  ASSERT_TRUE(entered.wait());

  orb.orb()->shutdown(false);  // returns with the request still under way
  EXPECT_FALSE(orb.orb()->is_shut_down());
  // The POA cannot give up the servant while a request is running in it.
  EXPECT_EQ(destroyed, 0);
  // The main thread is about to block in destroy, so another one has to let the request go. The
  // delay gives destroy time to begin waiting first.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    release.open();
  });
  orb.destroy();  // waits for the request and for the POA's end
  // Exactly one and already now: a servant released some time after destroy returned would still
  // show 0.
  EXPECT_EQ(destroyed, 1);
  caller.join();
  opener.join();
}

// Four threads create, use and destroy five ORBs apiece with no agreement between them. An ORB may
// thus be the first, a later or the last one on omniORB, and starts may overlap with ends.
TEST(LogicalOrb, OrbsStartAndEndOnSeveralThreadsAtOnce) {
  ZV_Test::CallLog log;
  ScopedPlugIn plugin(log, "p");
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the
    // threads run.
    threads.emplace_back([t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "t" + std::to_string(t) + "." + std::to_string(round);
        ScopedOrb orb(init_orb(id.c_str()));
        PortableServer::POA_var root = PortableServer::POA::_narrow(
            CORBA::Object_var(orb->resolve_initial_references("RootPOA")).in());
        CORBA::PolicyList none;
        // "work" is used by several threads at once and must not collide, which depends on each
        // ORB's root POA being its own.
        PortableServer::POA_var poa =
            root->create_POA("work", PortableServer::POAManager::_nil(), none);
        // The nil manager above led to a new one that starts out holding, so without this the call
        // below would wait.
        PortableServer::POAManager_var(poa->the_POAManager())->activate();
        PortableServer::Servant_var<PlainControl> servant = new PlainControl;
        PortableServer::ObjectId_var oid = poa->activate_object(servant.in());
        CORBA::Object_var ref = poa->id_to_reference(oid.in());
        CORBA::String_var text = orb->object_to_string(ref.in());
        CosTransactions::Control_var control = CosTransactions::Control::_narrow(
            CORBA::Object_var(orb->string_to_object(text.in())).in());
        EXPECT_TRUE(CORBA::is_nil(CosTransactions::Terminator_var(control->get_terminator()).in()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Every ORB got one state, started and shut down once.
  const std::vector<std::string> calls = log.calls();
  // 4 threads times 5 rounds times 6 steps makes 120 entries. The loop after it expects 20 of each
  // step, so that a missing call cannot be hidden by a doubled one.
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kRounds * 6));
  for (const char* step : {".create", ".post_init", ".pre_shutdown", ".orb_shutdown",
                           ".post_shutdown", ".destroyed"}) {
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const std::string& c) { return c.ends_with(step); }),
              kThreads * kRounds)
        << step;
  }
}

}  // namespace
