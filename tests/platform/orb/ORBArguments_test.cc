// Taking the platform's own -ORB options out of argv.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/orb/ORBArguments.h"
#include "tests/support/RecordingPlugIn.h"

namespace {

using ZV_CORBA::ORBArguments;
using ZV_PlatformTest::Argv;

// Runs the argv helpers over small command lines and compares what they report with what they
// leave behind. The helpers shorten argc and argv in place, so a row states both the words that
// remain and the values found. An option may carry its value after "=" or as the next word, and a
// missing value raises ORBArgumentError. The endpoint check reads the environment as well as argv.
TEST(ORBArguments, StripPlatformArgumentsTakesEachOptionWithItsValue) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
    // Filled in the order has_id, id, has_name, name, domains_dir, domain_name. The flags tell an
    // empty value from an absent option: "-ORBname=" gives has_name true with an empty name.
    ORBArguments found;
  };
  const Case cases[] = {
      {{"prog"}, {"prog"}, {}},
      {{"prog", "-ORBname", "shop.front", "-x"}, {"prog", "-x"},
       {false, "", true, "shop.front", "", ""}},
      {{"prog", "-ORBname=shop.front"}, {"prog"}, {false, "", true, "shop.front", "", ""}},
      {{"prog", "-ORBname="}, {"prog"}, {false, "", true, "", "", ""}},
      {{"prog", "-ORBconfig_domains_dir", "/etc/zv", "a", "-ORBdomain_name=prod", "b"},
       {"prog", "a", "b"},
       {false, "", false, "", "/etc/zv", "prod"}},
      {{"prog", "-ORBid", "ots_vesk_orb", "-ORBendPoint", "giop:tcp:127.0.0.1:0"},
       {"prog", "-ORBendPoint", "giop:tcp:127.0.0.1:0"},
       {true, "ots_vesk_orb", false, "", "", ""}},
      // The last of a repeated option wins.
      {{"prog", "-ORBname", "a", "-ORBname", "b"}, {"prog"}, {false, "", true, "b", "", ""}},
      // Only the options themselves, not longer names that start alike.
      {{"prog", "-ORBnamex", "1", "-ORBid_", "2"}, {"prog", "-ORBnamex", "1", "-ORBid_", "2"}, {}},
      // A value that looks like an option is still the value.
      {{"prog", "-ORBname", "-ORBid", "x"}, {"prog", "x"}, {false, "", true, "-ORBid", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Argv argv(c.args);
    const ORBArguments found = ZV_CORBA::strip_platform_arguments(argv.argc, argv.argv());
    EXPECT_EQ(argv.remaining(), c.left);
    // The shortened argv must still end in a null pointer, as C code that walks it expects.
    EXPECT_EQ(argv.argv()[argv.argc], nullptr);
    EXPECT_EQ(found.has_id, c.found.has_id);
    EXPECT_EQ(found.id, c.found.id);
    EXPECT_EQ(found.has_name, c.found.has_name);
    EXPECT_EQ(found.name, c.found.name);
    EXPECT_EQ(found.domains_dir, c.found.domains_dir);
    EXPECT_EQ(found.domain_name, c.found.domain_name);
  }
}

TEST(ORBArguments, AnOptionWithoutItsValueIsAnErrorNamingIt) {
  for (const char* option :
       {"-ORBid", "-ORBname", "-ORBconfig_domains_dir", "-ORBdomain_name"}) {
    // The option comes last, so no word is left to be its value.
    Argv argv({"prog", "-x", option});
    try {
      ZV_CORBA::strip_platform_arguments(argv.argc, argv.argv());
      ADD_FAILURE() << option << " accepted";
    } catch (const ZV_CORBA::ORBArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find(option), std::string::npos) << e.what();
    }
  }
}

TEST(ORBArguments, StripOrbArgumentsTakesEveryOrbOptionPair) {
  // An -ORB option takes the next word with it, so "5" and the endpoint go too. "-ORBlast" has no
  // next word and is dropped alone, where strip_platform_arguments would raise for one of its own
  // options.
  Argv argv({"prog", "-ORBtraceLevel", "5", "keep", "-ORBendPoint", "giop:tcp:127.0.0.1:0", "-k", "-ORBlast"});
  ZV_CORBA::strip_orb_arguments(argv.argc, argv.argv());
  EXPECT_EQ(argv.remaining(), (std::vector<std::string>{"prog", "keep", "-k"}));
}

TEST(ORBArguments, NamesOmniOrbEndpointOnlyForOptionsThatMakeItListen) {
  struct Case {
    std::vector<std::string> args;
    bool names;
  };
  const Case cases[] = {
      {{"prog"}, false},
      {{"prog", "-ORBtraceLevel", "1"}, false},
      {{"prog", "-ORBendPoint", "giop:tcp:127.0.0.1:0"}, true},
      {{"prog", "-ORBendPointNoPublish", "giop:unix:"}, true},
      {{"prog", "-ORBconfigFile", "/etc/omniORB.cfg"}, true},
      // Only what IORs advertise: omniORB would still listen everywhere.
      {{"prog", "-ORBendPointPublish", "giop:tcp:127.0.0.1:0"}, false},
      {{"prog", "-ORBendPointNoListen", "giop:tcp:10.0.0.1:5"}, false},
  };
  // A variable already set could turn an expected false into true. Stopping here also means that
  // the setenv and unsetenv below do not wipe out a value from outside.
  for (const char* var : {"OMNIORB_CONFIG", "ORBendPoint", "ORBendPointNoPublish"}) {
    ASSERT_EQ(std::getenv(var), nullptr) << var << " is set in the test's environment";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Argv argv(c.args);
    EXPECT_EQ(ZV_CORBA::names_omniorb_endpoint(argv.argc, argv.argv()), c.names);
  }
  // The same argv gave false in the first row, so the variable alone makes the difference.
  setenv("ORBendPoint", "giop:tcp:127.0.0.1:0", 1);
  Argv plain({"prog"});
  // EXPECT rather than ASSERT, so that a failure still reaches the unsetenv and later tests do not
  // inherit the variable.
  EXPECT_TRUE(ZV_CORBA::names_omniorb_endpoint(plain.argc, plain.argv()));
  unsetenv("ORBendPoint");
}

}  // namespace
