// The settings of a per-ORB state: their defaults and reports (event
// 204), the configuration domain and its ORB-name scopes, values that are
// read once and copied, and a domain file that does not parse.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <ZV_Config.hh>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/Vocabulary.h"
#include "platform/base/RefCounted.h"
#include "platform/orb/PlugIn.h"
#include "platform/orb/ZV_ORB.h"
#include "plugin/PerORBState.h"
#include "plugin/Settings.h"
#include "tests/support/CallLog.h"
#include "tests/support/EventFile.h"
#include "tests/support/Participants.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using nlohmann::json;
using ZV_Config::Value;
using Overrides = std::vector<std::pair<std::string, Value>>;
using Reported = std::vector<std::pair<std::string, json>>;

constexpr CORBA::Long kDefaultFormatId = 0x5A56454B;  // "ZVEK"
// The text outcome() must give when a synchronization is refused because the transaction is marked
// rollback-only: exception, minor code and completion status, compared as a whole.
constexpr const char* kMarkedRollback = "TRANSACTION_ROLLEDBACK 0x5a560a02 COMPLETED_NO";

// Takes ownership of `s`: the String_var frees it once the std::string has been copied. Pass only
// a string the caller owns, such as the result of plugin_name(), never a borrowed pointer.
std::string text(char* s) { return CORBA::String_var(s).in(); }

// The settings as the state reported them: name and value of every 204.
Reported reported(const EventFile& events) {
  Reported out;
  // Order and duplicates are kept, so a setting that is reported twice, left out or moved makes
  // the comparison with settings() fail.
  for (const auto& e : events.with_id(204)) {
    out.emplace_back(e.at("params").at(0), e.at("params").at(1));
  }
  return out;
}

// The reports in their order, with the values given.
Reported settings(CORBA::Long timeout_period, CORBA::Long ping, CORBA::Long format_id,
                  const char* internal_orb, const char* after_rollback_only,
                  const std::string& domains_dir, const std::string& domain,
                  const std::string& orb_name, const std::string& factory_name,
                  const char* ots_v11, CORBA::Long call_timeout = 30000,
                  CORBA::Long memory_period = 60, CORBA::Long memory_size = 10000,
                  const char* watch = "true", CORBA::Long recent = 100,
                  const std::string& http = "",
                  const char* http_insecure = "false", CORBA::Long max_transactions = 100000,
                  CORBA::Long max_synchronizations = 1000, CORBA::Long max_timeout = 0,
                  CORBA::Long shutdown_timeout = 35000, CORBA::Long ping_period = 0,
                  CORBA::Long prepared_wait = 0, const char* two_phase = "false",
                  CORBA::Long max_resources = 64, const std::string& log_dir = "",
                  const std::string& node = "", CORBA::Long segment_bytes = 0) {
  // The rows follow the order of the reports, which is not quite that of the parameters: `node`
  // comes before `segment_bytes` in the call, but log_segment_bytes is reported before node_name.
  // Booleans are expected as the strings "true" and "false", numbers as JSON numbers, and the two
  // never compare equal. A new setting needs a row at its place here, and the read count in
  // LaterChangesDoNotReachAnExistingState has to follow.
  return {{"transaction_timeout_period", timeout_period},
          {"superior_ping_timeout", ping},
          {"otid_format_id", format_id},
          {"use_internal_orb", internal_orb},
          {"allow_registration_after_rollback_only", after_rollback_only},
          {"domain_dir", domains_dir},
          {"domain_name", domain},
          {"orb_name", orb_name},
          {"transaction_factory_name", factory_name},
          {"support_ots_v11", ots_v11},
          {"call_timeout", call_timeout},
          {"timed_out_memory_period", memory_period},
          {"timed_out_memory_size", memory_size},
          {"watch_transactions", watch},
          {"recent_outcomes_size", recent},
          {"http_endpoint", http},
          {"http_allow_insecure", http_insecure},
          {"max_transactions", max_transactions},
          {"max_synchronizations", max_synchronizations},
          {"max_transaction_timeout", max_timeout},
          {"shutdown_timeout", shutdown_timeout},
          {"superior_ping_period", ping_period},
          {"prepared_wait_limit", prepared_wait},
          {"two_phase_commit", two_phase},
          {"max_resources", max_resources},
          {"log_directory", log_dir},
          {"log_segment_bytes", segment_bytes},
          {"node_name", node}};
}

Reported defaults(const std::string& domains_dir, const std::string& domain,
                  const std::string& orb_name) {
  // Passes only the settings without a default argument; the others, from call_timeout on, take
  // the defaults declared by settings(). A changed default therefore belongs in one of these two
  // places.
  return settings(1000, 30, kDefaultFormatId, "false", "false", domains_dir, domain, orb_name,
                  "TransactionFactory", "false");
}

TestOrb::Options in_domain(const std::string& orb_name, const std::string& dir,
                           const std::string& domain, const std::string& events) {
  // The domain name selects the file `<domain>.toml` in `dir`, so a test has to write that file
  // before it builds the ORB.
  TestOrb::Options o;
  o.id = "app";
  o.args = {"-ORBname", orb_name, "-ORBconfig_domains_dir", dir, "-ORBdomain_name", domain};
  // The event file is set through overrides and not in the domain file, so the file holds nothing
  // but the settings under test. A caller that replaces `args` keeps its events; one that replaces
  // `overrides` has to supply the event settings again.
  o.init.overrides = EventFile::settings_for(events);
  return o;
}

// The formatID of a new transaction of `factory`.
CORBA::Long new_format_id(CosTransactions::TransactionFactory_ptr factory) {
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  // The context is fetched while the transaction is still active. `ctx` owns its copy, so the
  // formatID can be read after the rollback below has ended the transaction.
  CosTransactions::PropagationContext_var ctx = coordinator->get_txcontext();
  CosTransactions::Terminator_var terminator = control->get_terminator();
  terminator->rollback();
  return ctx->current.otid.formatID;
}

// What registering `sync` with a new transaction of `factory` that is
// marked rollback-only gives.
std::string register_after_rollback_only(CosTransactions::TransactionFactory_ptr factory,
                                         CosTransactions::Synchronization_ptr sync) {
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  // The mark has to be set before the registration, since allow_registration_after_rollback_only
  // matters only for a transaction that already carries it.
  coordinator->rollback_only();
  // outcome() turns success into "ok" and a CORBA exception into text, so a refusal does not leave
  // this function and the rollback below still runs.
  const std::string result = outcome([&] { coordinator->register_synchronization(sync); });
  CosTransactions::Terminator_var terminator = control->get_terminator();
  terminator->rollback();
  return result;
}

// The caller owns the returned reference and holds it in a _var. The servant's own lifetime is
// left to the ORB it is activated in.
CosTransactions::Synchronization_ptr synchronization(TestOrb& orb, CallLog& log) {
  auto* servant = new TestSynchronization(log, "s");
  CORBA::Object_var obj = orb.activate(servant);
  // Gives up the reference that came with `new`. Dropped before the activation, it would have been
  // the last one and the servant would be gone.
  servant->_remove_ref();
  return narrow<CosTransactions::Synchronization>(obj.in());
}

// A configuration whose values the test changes while states use it; it
// counts the reads.
class LiveConfiguration : public virtual ZV_Config::Configuration,
                          public ZV_CORBA::RefCountedLocalObject {
 public:
  // Locked because the ORB may call the getters from other threads while the test changes a value.
  void set(const std::string& key, Value value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[key] = std::move(value);
  }
  int reads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
  }
  // Returns false for an absent key and for a value of another type alike, and leaves `value`
  // untouched in both cases. Integers are held as 64 bits and narrowed here; the test stores 11
  // and 22, which fit.
  CORBA::Boolean get_long(const char* key, CORBA::Long& value) override {
    Value v;
    if (!find(key, v) || !std::holds_alternative<std::int64_t>(v)) return false;
    value = static_cast<CORBA::Long>(std::get<std::int64_t>(v));
    return true;
  }
  CORBA::Boolean get_boolean(const char* key, CORBA::Boolean& value) override {
    Value v;
    // The stored type must match exactly: an integer 1 is not taken for true.
    if (!find(key, v) || !std::holds_alternative<bool>(v)) return false;
    value = std::get<bool>(v);
    return true;
  }
  CORBA::Boolean get_string(const char* key, CORBA::String_out value) override {
    Value v;
    if (!find(key, v) || !std::holds_alternative<std::string>(v)) return false;
    // The out parameter hands the string to the caller, who frees it with CORBA::string_free, so
    // it must be a fresh copy and not a pointer into `v`.
    value = CORBA::string_dup(std::get<std::string>(v).c_str());
    return true;
  }

 private:
  // Counts each lookup, including those that find nothing, and each getter calls it once. The
  // count is thus the number of questions asked, however few keys are set. The value is copied out
  // under the lock, so the getters can examine it after the lock is released, even if set()
  // replaces it meanwhile.
  bool find(const char* key, Value& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_reads;
    auto it = m_values.find(key);
    if (it == m_values.end()) return false;
    out = it->second;
    return true;
  }
  // Guards both m_values and m_reads.
  std::mutex m_mutex;
  std::map<std::string, Value> m_values;
  int m_reads = 0;
};

// With nothing configured every setting keeps its default, and each is
// reported in order; the domain shows as "domain_dir" and "domain_name".
TEST(Settings, EmptyConfigurationReportsEveryDefault) {
  TempDir dir;
  // An empty file is still a domain that exists, which is a different case from naming no domain;
  // the loop below covers both.
  dir.write("empty.toml", "");
  for (bool with_domain : {true, false}) {
    SCOPED_TRACE(with_domain ? "empty domain file" : "no domain");
    // Each round has its own event file, so the second does not find the reports of the first.
    const EventFile events(dir.file(with_domain ? "domain.jsonl" : "none.jsonl"));
    TestOrb::Options options = in_domain("plain", dir.path(), "empty", events.path());
    // Replacing the arguments drops the folder and the domain but keeps the ORB name. Both domain
    // settings are then expected as empty strings, and the other values stay the same.
    if (!with_domain) options.args = {"-ORBname", "plain"};
    TestOrb orb(options);
    EXPECT_EQ(reported(events), with_domain ? defaults(dir.path(), "empty", "plain")
                                            : defaults("", "", "plain"));
    for (const auto& e : events.with_id(204)) {
      const std::string name = e.at("params").at(0);
      const json& value = e.at("params").at(1);
      EXPECT_EQ(e.at("subsystem"), "ZV_OTS_VESK");
      EXPECT_EQ(e.at("priority"), 1);
      EXPECT_EQ(e.at("text"), ZV_OTS_Vesk_Logging::CONFIGURATION_VALUE.text);
      // dump() would put quotes around a string, which the message does not have: 1000 shows as
      // <1000> and the string "false" as <false>.
      const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
      EXPECT_EQ(e.at("message"),
                "Configuration variable plugins:ots_vesk:" + name + " has value <" + shown + ">");
    }
    CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
    // Shows that the default reaches a real transaction and not just its report.
    EXPECT_EQ(new_format_id(factory.in()), kDefaultFormatId);
  }
}

// two_phase_commit stays off here: with it on, the ORB would take its
// object keys' tag key from the log folder, which this test process has
// drawn already; the daemon's tests turn it on.
TEST(Settings, DomainFileChangesEachSetting) {
  TempDir dir, inner_dir;
  // The inner domain is empty, so the plug-in values expected below can come only from all.toml.
  inner_dir.write("inner.toml", "");
  // Apart from two_phase_commit, each value differs from its default, so a setting that is not
  // read shows up. The file also names another domain, another folder and another ORB name than
  // the command line does, and the reports must show the file's. support_ots_v11 sits under
  // plugins.ots, unlike the rest.
  dir.write("all.toml", R"(domain_name = "inner"
config_domains_dir = ")" + inner_dir.path() + R"("
[plugins.ots_vesk]
transaction_timeout_period = 250
superior_ping_timeout = 7
otid_format_id = 4660
use_internal_orb = true
allow_registration_after_rollback_only = true
orb_name = "inner.orb"
transaction_factory_name = "ConfiguredFactory"
call_timeout = 1500
timed_out_memory_period = 5
timed_out_memory_size = 3
watch_transactions = false
recent_outcomes_size = 7
http_endpoint = "127.0.0.1:0"
http_allow_insecure = true
max_transactions = 50
max_synchronizations = 4
max_transaction_timeout = 600
shutdown_timeout = 4000
superior_ping_period = 3
prepared_wait_limit = 600
max_resources = 9
log_directory = ")" + dir.file("decisions") + R"("
log_segment_bytes = 65536
node_name = "node-a"
[plugins.ots]
support_ots_v11 = true
)");
  const EventFile events(dir.file("events.jsonl"));
  TestOrb orb(in_domain("app", dir.path(), "all", events.path()));
  EXPECT_EQ(reported(events), settings(250, 7, 4660, "true", "true", inner_dir.path(), "inner",
                                       "inner.orb", "ConfiguredFactory", "true", 1500, 5, 3, "false", 7,
                                       "127.0.0.1:0", "true", 50, 4, 600, 4000, 3, 600, "false", 9,
                                       dir.file("decisions"), "node-a", 65536));

  CosTransactions::TransactionFactory_var factory =
      published_factory(orb.orb(), "ConfiguredFactory");
  EXPECT_EQ(new_format_id(factory.in()), 4660);
  CallLog log;
  CosTransactions::Synchronization_var sync = synchronization(orb, log);
  // By default this registration is refused with kMarkedRollback; "ok" shows that the configured
  // true takes effect.
  EXPECT_EQ(register_after_rollback_only(factory.in(), sync.in()), "ok");
}

// An ORB named a.b reads [scopes.a.b], then [scopes.a], then the root.
TEST(Settings, OrbNameScopeOverridesTheRoot) {
  TempDir dir;
  dir.write("scoped.toml", R"(
[plugins.ots_vesk]
transaction_timeout_period = 500
transaction_factory_name = "RootFactory"
[scopes.shop.plugins.ots_vesk]
transaction_factory_name = "ShopFactory"
[scopes.shop.east.plugins.ots_vesk]
transaction_timeout_period = 125
)");
  // Each key is looked up by itself. "shop.east" finds its period, 125, in its own scope, but its
  // factory name only one scope up, in "shop". "shop" sets no period and gets the root's 500.
  // "office" has no scope, so both its values come from the root.
  const struct {
    const char* orb_name;
    CORBA::Long timeout_period;
    const char* factory_name;
  } cases[] = {
      {"shop.east", 125, "ShopFactory"},
      {"shop", 500, "ShopFactory"},
      {"office", 500, "RootFactory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orb_name);
    const EventFile events(dir.file(std::string(c.orb_name) + ".jsonl"));
    TestOrb orb(in_domain(c.orb_name, dir.path(), "scoped", events.path()));
    EXPECT_EQ(reported(events), settings(c.timeout_period, 30, kDefaultFormatId, "false", "false",
                                         dir.path(), "scoped", c.orb_name, c.factory_name,
                                         "false"));
    CosTransactions::TransactionFactory_var factory =
        published_factory(orb.orb(), c.factory_name);
  }
}

// A key of another type reads as absent: the setting keeps its default.
TEST(Settings, WronglyTypedKeysKeepTheirDefaults) {
  TempDir dir;
  // 4294967296 is an integer, but 2^32 does not fit the 32 bits of a CORBA::Long; it must count as
  // absent and not be cut down to 0. The others are of the wrong type: text for a number, 1 for a
  // boolean, true for a string.
  dir.write("typed.toml", R"(
[plugins.ots_vesk]
transaction_timeout_period = "fast"
otid_format_id = 4294967296
use_internal_orb = 1
transaction_factory_name = true
[plugins.ots]
support_ots_v11 = "yes"
)");
  const EventFile events(dir.file("events.jsonl"));
  TestOrb orb(in_domain("typed", dir.path(), "typed", events.path()));
  EXPECT_EQ(reported(events), defaults(dir.path(), "typed", "typed"));
}

// Nothing is read after construction: neither a changed configuration
// object nor a rewritten domain file reaches a state that exists.
TEST(Settings, LaterChangesDoNotReachAnExistingState) {
  // Declared outside the block, so the log outlives the ORB whose synchronization servant was
  // given it.
  CallLog log;
  {
    ZV_Config::Configuration_var live_ref = new LiveConfiguration();
    // A dynamic_cast is needed because Configuration is a virtual base, from which static_cast
    // cannot go down. `live` is borrowed: live_ref holds the reference and is declared before the
    // ORB, so it outlives it.
    auto* live = dynamic_cast<LiveConfiguration*>(live_ref.in());
    live->set("plugins:ots_vesk:otid_format_id", Value(std::int64_t(11)));
    TestOrb::Options options;
    options.init.configuration = live_ref.in();
    TestOrb orb(options);
    const int reads = live->reads();
    // Only one key is set, yet absent keys count too. The number equals the rows settings() lists,
    // so adding a setting changes both.
    EXPECT_EQ(reads, 28);  // one per key

    // Both changes would show if they were read late: new transactions would carry 22 instead of
    // 11, and the registration below would give "ok".
    live->set("plugins:ots_vesk:otid_format_id", Value(std::int64_t(22)));
    live->set("plugins:ots_vesk:allow_registration_after_rollback_only", Value(true));
    CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
    EXPECT_EQ(new_format_id(factory.in()), 11);
    CosTransactions::Synchronization_var sync = synchronization(orb, log);
    EXPECT_EQ(register_after_rollback_only(factory.in(), sync.in()), kMarkedRollback);
    // Waits until the shutdown is complete, so a read made during it would be in the count
    // compared next.
    orb.orb()->shutdown(true);
    EXPECT_EQ(live->reads(), reads);
  }

  TempDir dir;
  dir.write("d.toml", "[plugins.ots_vesk]\notid_format_id = 31\n");
  TestOrb before(in_domain("before", dir.path(), "d", dir.file("before.jsonl")));
  // The file is rewritten while the first ORB lives, and before either factory is used. The first
  // must still give 31, while the second, built afterwards, gives 32.
  dir.write("d.toml", "[plugins.ots_vesk]\notid_format_id = 32\n");
  TestOrb after(in_domain("after", dir.path(), "d", dir.file("after.jsonl")));
  CosTransactions::TransactionFactory_var before_factory = published_factory(before.orb());
  CosTransactions::TransactionFactory_var after_factory = published_factory(after.orb());
  EXPECT_EQ(new_format_id(before_factory.in()), 31);
  EXPECT_EQ(new_format_id(after_factory.in()), 32);
}

// With info events filtered out nothing is reported, but every value is
// read all the same.
TEST(Settings, ValuesAreReadWhenInfoEventsAreOff) {
  TempDir dir;
  dir.write("quiet.toml",
            "[plugins.ots_vesk]\notid_format_id = 77\ntransaction_factory_name = \"Quiet\"\n");
  const EventFile events(dir.file("events.jsonl"));
  TestOrb::Options options = in_domain("quiet", dir.path(), "quiet", events.path());
  // Replaces the overrides made by in_domain() with ones for the same event file that also filter
  // out info events.
  options.init.overrides = events.settings(16);
  TestOrb orb(options);
  // With no reports to look at, the factory name "Quiet" and the formatID 77 below are the
  // evidence that the file was read.
  EXPECT_EQ(events.ids(), std::vector<int>{});
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb(), "Quiet");
  EXPECT_EQ(new_format_id(factory.in()), 77);
}

// The values transactions use are the state's settings, read when it is
// built: they stay readable after post_shutdown, to the state's end.
TEST(Settings, StayReadableAfterTheShutDown) {
  TestOrb::Options options;
  options.init.overrides = {
      {"plugins:ots_vesk:otid_format_id", Value(std::int64_t(77))},
      {"plugins:ots_vesk:superior_ping_timeout", Value(std::int64_t(9))},
      {"plugins:ots_vesk:allow_registration_after_rollback_only", Value(true)}};
  std::unique_ptr<TestOrb> orb;
  {
    // The test drives this ORB's state itself.
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    ZV_PlugIn::PlugIn_var plugin;
    // The _duplicate gives `plugin` a reference of its own, which keeps the plug-in usable after
    // it is unregistered, until it is registered again below.
    for (ZV_PlugIn::PlugIn_var& p : manager->snapshot()) {
      if (text(p->plugin_name()) == "ots_vesk") plugin = ZV_PlugIn::PlugIn::_duplicate(p.in());
    }
    manager->unregister_plugin("ots_vesk");
    // Built while the plug-in is unregistered, so the ORB gets no state from it and the one made
    // below is the only one. The plug-in is put back straight afterwards because the manager is
    // shared by the process and later tests need it.
    orb = std::make_unique<TestOrb>(options);
    manager->register_plugin(plugin.in());
  }
  // The test owns the reference from `new` and makes the life-cycle calls itself: post_init()
  // before the factory is looked up, then the three shutdown steps in order. No ORB callback does
  // this for it here.
  auto* state = new ZV_OTS_Vesk_PerORBState(orb->orb());
  state->post_init();
  CosTransactions::TransactionFactory_var factory = published_factory(orb->orb());
  EXPECT_EQ(new_format_id(factory.in()), 77);
  CallLog log;
  CosTransactions::Synchronization_var sync = synchronization(*orb, log);
  EXPECT_EQ(register_after_rollback_only(factory.in(), sync.in()), "ok");

  state->pre_shutdown();
  state->orb_shutdown();
  state->post_shutdown();
  // The formatID is checked twice, through settings() and through the state's own accessor, so
  // both ways of reading must survive the shutdown.
  EXPECT_EQ(state->settings().otid_format_id, 77);
  EXPECT_EQ(state->otid_format_id(), 77);
  EXPECT_EQ(state->superior_ping_timeout(), 9);
  EXPECT_TRUE(state->allow_registration_after_rollback_only());
  // Gives up the test's reference, so the state must not be used past this point. `orb` is still
  // alive here and is destroyed only when the test returns.
  state->_remove_ref();
}

// The constructor must throw INITIALIZE, and the reason is then read from ORB_init_error(), which
// the exception itself does not carry.
TEST(Settings, DomainFileThatDoesNotParseNamesFileLineAndColumn) {
  TempDir dir;
  const std::string path =
      dir.write("broken.toml", "[plugins.ots_vesk]\ntransaction_timeout_period = = 3\n");
  TestOrb::Options options;
  options.args = {"-ORBconfig_domains_dir", dir.path(), "-ORBdomain_name", "broken"};
  EXPECT_THROW(TestOrb orb(options), CORBA::INITIALIZE);
  EXPECT_EQ(ZV_CORBA::ORB_init_error().rfind(path + ":2:30: ", 0), 0u)
      << ZV_CORBA::ORB_init_error();
}

}  // namespace
