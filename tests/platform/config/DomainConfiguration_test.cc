// The platform's configuration over TOML domain files, on its own and as the
// "ZV_Configuration" of a logical ORB.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "platform/config/DomainConfiguration.h"
#include "platform/config/Value.h"
#include "tests/support/RecordingPlugIn.h"
#include "tests/support/TempDir.h"

namespace {

using ZV_Config::DomainConfiguration;
using ZV_PlatformTest::init_orb;
using ZV_PlatformTest::ScopedOrb;

// A configuration for the test, released at the end of its scope.
class Config {
 public:
  // The new object starts with one reference, owned here. A bad file makes this throw, and then no
  // destructor runs and nothing is left to release.
  Config(const DomainConfiguration::Source& source, const std::string& orb_name)
      : m_config(new DomainConfiguration(source, orb_name)) {}
  ~Config() { CORBA::release(m_config); }
  // A copy would release the same reference a second time.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  DomainConfiguration* operator->() const { return m_config; }

  // The key's value as text, "absent" when get_* says so.
  std::string long_of(const char* key) {
    // An unlikely start value: a getter that returned true without writing would show up as "-7".
    CORBA::Long v = -7;
    return m_config->get_long(key, v) ? std::to_string(v) : "absent";
  }
  std::string string_of(const char* key) {
    // The String_var owns what the getter hands out and frees it on return, after the text has
    // been copied into the std::string.
    CORBA::String_var v;
    return m_config->get_string(key, v.out()) ? std::string(v.in()) : "absent";
  }
  std::string boolean_of(const char* key) {
    CORBA::Boolean v = false;
    return m_config->get_boolean(key, v) ? (v ? "true" : "false") : "absent";
  }

 private:
  DomainConfiguration* m_config;
};

// The fields are the domains directory, the domain name and the file's path. Here the path alone
// picks the file.
DomainConfiguration::Source file_source(const std::string& path) { return {"", "", path}; }

TEST(DomainConfiguration, LooksAKeyUpInTheScopesOfTheOrbNameThenTheRoot) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("scoped.toml", R"(
[plugins.ots_vesk]
transaction_timeout_period = 1
orb_name = "root"

[scopes.a.plugins.ots_vesk]
transaction_timeout_period = 2

[scopes.a.b.plugins.ots_vesk]
transaction_timeout_period = 3
orb_name = "a.b"
)");
  struct Case {
    const char* orb_name;
    const char* timeout;
    const char* name;
  };
  const Case cases[] = {
      {"a.b", "3", "a.b"},    // [scopes.a.b], both keys
      {"a.b.c", "3", "a.b"},  // nothing deeper: [scopes.a.b]
      {"a.c", "2", "root"},   // [scopes.a], then the root for the other key
      {"a", "2", "root"},
      {"b", "1", "root"},     // [scopes.b] does not exist
      {"", "1", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orb_name);
    Config config(file_source(file), c.orb_name);
    // A key's colons follow the nesting of tables, so this reads transaction_timeout_period in
    // [plugins.ots_vesk], or in the same table below a scope. Each key is searched for on its own,
    // from the deepest scope outwards, so two keys of one table can be answered by different
    // scopes.
    EXPECT_EQ(config.long_of("plugins:ots_vesk:transaction_timeout_period"), c.timeout);
    EXPECT_EQ(config.string_of("plugins:ots_vesk:orb_name"), c.name);
    EXPECT_EQ(config.long_of("plugins:ots_vesk:not_set"), "absent");
  }
}

TEST(DomainConfiguration, WithoutADomainEveryKeyIsAbsent) {
  // Naming no file at all is allowed and gives an empty configuration, whereas a named domain
  // whose file is missing throws.
  Config config({}, "app");
  EXPECT_EQ(config->file_path(), "");
  // The list includes domain_name and config_domains_dir, which a configuration with a file
  // answers even when the file does not set them.
  for (const char* key : {"plugins:ots_vesk:transaction_timeout_period", "domain_name",
                          "config_domains_dir", "orb_plugins"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(config.long_of(key), "absent");
    EXPECT_EQ(config.string_of(key), "absent");
    EXPECT_EQ(config.boolean_of(key), "absent");
  }
}

TEST(DomainConfiguration, OverridesWinOverTheFileAtEveryScope) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("d.toml", R"(
[p]
n = 1
s = "file"
[scopes.x.p]
n = 2
)");
  Config config(file_source(file), "x");
  EXPECT_EQ(config.long_of("p:n"), "2");
  // An override hides the value in the ORB's own scope as well as the root's: "p:n" goes from 2,
  // found in [scopes.x.p], to 5.
  config->set_override("p:n", std::int64_t{5});
  config->set_override("p:s", std::string("override"));
  // The file has no such key, so an override can also add one.
  config->set_override("p:flag", true);
  EXPECT_EQ(config.long_of("p:n"), "5");
  EXPECT_EQ(config.string_of("p:s"), "override");
  EXPECT_EQ(config.boolean_of("p:flag"), "true");
  // Setting the same key again replaces the earlier override, so the last value counts.
  config->set_override("p:n", std::int64_t{6});
  EXPECT_EQ(config.long_of("p:n"), "6");
}

// The limits are those of a signed 32-bit integer, and "above" and "below" lie one past each end.
// Such a value is refused as absent, not cut down to 32 bits.
TEST(DomainConfiguration, ReadsLongsOnlyWithin32Bits) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("d.toml", R"(
max = 2147483647
min = -2147483648
above = 2147483648
below = -2147483649
)");
  Config config(file_source(file), "app");
  // Captured so that anything reported about the refused values stays out of the test's output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(config.long_of("max"), "2147483647");
  EXPECT_EQ(config.long_of("min"), "-2147483648");
  EXPECT_EQ(config.long_of("above"), "absent");
  EXPECT_EQ(config.long_of("below"), "absent");
  testing::internal::GetCapturedStderr();
  std::int64_t wide = 0;
  // The wider reader still gets the number that get_long refused.
  EXPECT_TRUE(config->get_int64("above", wide));
  EXPECT_EQ(wide, 2147483648);
}

TEST(DomainConfiguration, AKeyOfAnotherTypeReadsAsAbsentAndIsReportedOnce) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("typed.toml", R"(
number = 10
text = "ten"
flag = true
ratio = 0.5
[table]
inner = 1
)");
  Config config(file_source(file), "app");
  struct Case {
    const char* key;
    const char* as_long;
    const char* as_string;
    const char* as_boolean;
  };
  // Nothing is converted between types: 10 does not read as a string, nor "ten" as a long. The
  // float and the table suit none of the three readers.
  const Case cases[] = {
      {"number", "10", "absent", "absent"},
      {"text", "absent", "ten", "absent"},
      {"flag", "absent", "absent", "true"},
      {"ratio", "absent", "absent", "absent"},
      {"table", "absent", "absent", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The capture spans all five reads of a key. For "number" three of them fail, two as a string
    // and one as a boolean, yet only one report may appear.
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.long_of(c.key), c.as_long);
    EXPECT_EQ(config.string_of(c.key), c.as_string);
    EXPECT_EQ(config.boolean_of(c.key), c.as_boolean);
    // Asked again: no second report.
    config.long_of(c.key);
    config.string_of(c.key);
    const std::string reported = testing::internal::GetCapturedStderr();
    // Every key here has a type some reader does not take: one line, naming
    // the file and the key.
    std::size_t count = 0;
    std::istringstream lines(reported);
    for (std::string line; std::getline(lines, line);) {
      // Only lines that name the file count as reports, so unrelated output on stderr does not
      // disturb the count.
      if (line.find(file) == std::string::npos) continue;
      ++count;
      EXPECT_NE(line.find(c.key), std::string::npos) << line;
    }
    EXPECT_EQ(count, 1u) << reported;
  }
}

TEST(DomainConfiguration, ReadsListsOfStrings) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("lists.toml", R"(
many = ["a", "b"]
one = "c"
mixed = ["a", 1]
)");
  Config config(file_source(file), "app");
  ZV_Config::StringList list{"untouched"};
  EXPECT_TRUE(config->get_string_list("many", list));
  EXPECT_EQ(list, (ZV_Config::StringList{"a", "b"}));
  // A single string is accepted as a list of one, and it replaces the "a" and "b" left by the read
  // before.
  EXPECT_TRUE(config->get_string_list("one", list));
  EXPECT_EQ(list, ZV_Config::StringList{"c"});
  testing::internal::CaptureStderr();
  list = {"untouched"};
  // One element of another type spoils the whole list; the strings beside it are not returned. On
  // failure the caller's list keeps its contents, as the last check shows.
  EXPECT_FALSE(config->get_string_list("mixed", list));
  EXPECT_FALSE(config->get_string_list("absent", list));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(list, ZV_Config::StringList{"untouched"});
}

TEST(DomainConfiguration, AnswersTheDomainItWasOpenedWith) {
  ZV_Test::TempDir dir;
  dir.write("shop.toml", "");
  dir.write("named.toml", "domain_name = \"from_file\"\n");
  struct Case {
    DomainConfiguration::Source source;
    std::string file, dir, name;
  };
  // A file can be chosen by directory and name or by path. With a path alone, the directory and
  // the domain name are worked out from it, so shop.toml gives "shop".
  const Case cases[] = {
      {{dir.path(), "shop", ""}, dir.file("shop.toml"), dir.path(), "shop"},
      {{"", "", dir.file("shop.toml")}, dir.file("shop.toml"), dir.path(), "shop"},
      // The file's own setting wins.
      {{dir.path(), "named", ""}, dir.file("named.toml"), dir.path(), "from_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Config config(c.source, "app");
    EXPECT_EQ(config->file_path(), c.file);
    EXPECT_EQ(config.string_of("config_domains_dir"), c.dir);
    EXPECT_EQ(config.string_of("domain_name"), c.name);
  }
}

TEST(DomainConfiguration, AFileThatDoesNotParseNamesFileLineAndColumn) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("broken.toml", "a = 1\n\nb = = 2\n");
  try {
    Config config(file_source(file), "app");
    FAIL() << "parsed";
  } catch (const ZV_Config::ConfigError& e) {
    const std::string what = e.what();
    ASSERT_EQ(what.rfind(file + ":", 0), 0u) << what;
    EXPECT_TRUE(std::regex_match(what.substr(file.size()), std::regex(":3:[0-9]+: .+"))) << what;
  }
  // A domain whose file does not exist.
  try {
    Config config({dir.path(), "missing", ""}, "app");
    FAIL() << "opened";
  } catch (const ZV_Config::ConfigError& e) {
    // With no file to parse there is no position to check, only the path and a colon at the start.
    EXPECT_EQ(std::string(e.what()).rfind(dir.file("missing.toml") + ":", 0), 0u) << e.what();
  }
}

TEST(DomainConfiguration, OrbInitFailsWithInitializeOnAFileThatDoesNotParse) {
  ZV_Test::TempDir dir;
  const std::string file = dir.write("bad.toml", "[plugins\nx = 1\n");
  try {
    ScopedOrb orb(init_orb("app", {"-ORBconfig_domains_dir", dir.path(), "-ORBdomain_name", "bad"}));
    FAIL() << "ORB_init succeeded";
  } catch (const CORBA::INITIALIZE& e) {
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    EXPECT_TRUE(std::regex_search(ZV_CORBA::ORB_init_error(),
                                  std::regex("bad\\.toml:1:[0-9]+: ")))
        << ZV_CORBA::ORB_init_error();
    EXPECT_NE(ZV_CORBA::ORB_init_error().find(file), std::string::npos);
  }
}

TEST(DomainConfiguration, IsTheOrbsConfigurationSeenThroughItsName) {
  ZV_Test::TempDir dir;
  dir.write("shop.toml", R"(
[p]
n = 1
[scopes.front.p]
n = 2
)");
  // Here each option and its value share one argument, joined by "="; the test above passes them
  // as two.
  const std::vector<std::string> domain = {"-ORBconfig_domains_dir=" + dir.path(),
                                           "-ORBdomain_name=shop"};
  // Gives -1 when the key is absent, a value that no case here sets. The temporary Object_var
  // releases the resolved reference at the end of the statement, while `config` holds the one
  // returned by _narrow.
  auto n_of = [](ZV_CORBA::ZV_ORB_ptr orb) {
    ZV_Config::Configuration_var config = ZV_Config::Configuration::_narrow(
        CORBA::Object_var(orb->resolve_initial_references("ZV_Configuration")).in());
    CORBA::Long n = 0;
    return config->get_long("p:n", n) ? n : -1;
  };
  ScopedOrb plain(init_orb("plain", domain));
  EXPECT_EQ(n_of(plain.in()), 1);
  std::vector<std::string> named = domain;
  named.insert(named.end(), {"-ORBname", "front.desk"});
  // No [scopes.front.desk] exists, so the lookup falls back to [scopes.front] and finds 2.
  ScopedOrb front(init_orb("front", named));
  EXPECT_EQ(n_of(front.in()), 2);
  ZV_CORBA::ORBInitOptions options;
  // The override beats the 1 in the same domain file that "plain" reads.
  options.overrides = {{"p:n", std::int64_t{3}}};
  ScopedOrb overridden(init_orb("o", domain, &options));
  EXPECT_EQ(n_of(overridden.in()), 3);
  ScopedOrb none(init_orb("none"));
  EXPECT_EQ(n_of(none.in()), -1);
}

TEST(ConfigValue, ReadsCommandLineTextAsIntegerBooleanOrString) {
  struct Case {
    const char* text;
    ZV_Config::Value value;
  };
  // The whole text must be a number to count as one, so "12x" stays a string and is not cut to 12.
  // A 0x prefix means hexadecimal, which turns "0x10" into 16.
  const Case cases[] = {
      {"42", std::int64_t{42}},
      {"-3", std::int64_t{-3}},
      {"0x10", std::int64_t{16}},
      {"true", true},
      {"false", false},
      {"12x", std::string("12x")},
      {"", std::string("")},
      {"TransactionFactory", std::string("TransactionFactory")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZV_Config::parse_value(c.text), c.value) << c.text;
  }
}

}  // namespace
