// The per-ORB state of the transaction service: one per application ORB,
// its start-up and shut-down events, the failures of its construction, the
// internal ORB and the three shut-down phases with their tolerances. Every
// test runs the real plug-in in real logical ORBs over omniORB.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <ZV_Config.hh>
#include <ZV_Logging.hh>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/Vocabulary.h"
#include "factory/TransactionRegistry.h"
#include "platform/base/RefCounted.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ORBPlugIn.h"
#include "platform/orb/PlugIn.h"
#include "platform/orb/ZV_ORB.h"
#include "platform/ots/OTID.h"
#include "plugin/PerORBState.h"
#include "plugin/Settings.h"
#include "tests/support/CallLog.h"
#include "tests/support/EventFile.h"
#include "tests/support/Participants.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"
#include "tests/support/WithoutServicePlugIn.h"
#include "tests/support/ReportedSettings.h"

namespace {

using namespace ZV_Test;
using ZV_Config::Value;
using Ids = std::vector<int>;
using Calls = std::vector<std::string>;
using Overrides = std::vector<std::pair<std::string, Value>>;

constexpr const char* kPoaName = "zv_ots_vesk_transaction_factory_poa";
constexpr std::int64_t kInfoAndError = EventFile::kInfoAndError;

// What a state reports while it is built and started: every setting,
// then "ready".
Ids started_ids() {
  Ids ids(kReportedSettings, 204);
  ids.push_back(206);
  return ids;
}

Ids operator+(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string text(char* s) { return CORBA::String_var(s).in(); }


// The service's plug-in as the framework sees it.
ZV_ORBPlugIn::ORBPlugIn_ptr service_plugin() {
  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  for (ZV_PlugIn::PlugIn_var& p : manager->snapshot()) {
    if (text(p->plugin_name()) == "ots_vesk") return ZV_ORBPlugIn::ORBPlugIn::_narrow(p.in());
  }
  return nullptr;
}

// An ORB plug-in of the test's own that serves no ORB but keeps every
// logical ORB the framework asks it about, the service's internal ORB
// among them. Registered for the life of the object.
class OrbRecorder {
 public:
  OrbRecorder() : m_plugin(new Recorder()) {
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    manager->register_plugin(m_plugin);
  }
  ~OrbRecorder() {
    ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
    manager->unregister_plugin("orb_recorder");
    m_plugin->_remove_ref();
  }
  OrbRecorder(const OrbRecorder&) = delete;
  OrbRecorder& operator=(const OrbRecorder&) = delete;

  // The first recorded ORB with identifier `id` (not duplicated).
  ZV_CORBA::ZV_ORB_ptr find(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_plugin->mutex);
    for (ZV_CORBA::ZV_ORB_var& orb : m_plugin->orbs) {
      if (text(orb->get_orb_id()) == id) return orb.in();
    }
    return nullptr;
  }

 private:
  struct Recorder : public virtual ZV_ORBPlugIn::ORBPlugIn, public ZV_CORBA::RefCountedLocalObject {
    ZV_ORBPlugIn::PerORBState_ptr create_per_orb_state(ZV_CORBA::ZV_ORB* orb) override {
      std::lock_guard<std::mutex> lock(mutex);
      orbs.emplace_back(ZV_CORBA::ZV_ORB::_duplicate(orb));
      return nullptr;
    }
    CORBA::UShort plugin_flags() override { return 0; }
    char* plugin_name() override { return CORBA::string_dup("orb_recorder"); }

    std::mutex mutex;
    std::vector<ZV_CORBA::ZV_ORB_var> orbs;
  };
  Recorder* m_plugin;  // the creator's reference
};

// A configuration whose read of one key raises, as a broken configuration
// service would.
class RaisingConfiguration : public virtual ZV_Config::Configuration,
                             public ZV_CORBA::RefCountedLocalObject {
 public:
  RaisingConfiguration(std::string key, bool corba) : m_key(std::move(key)), m_corba(corba) {}
  CORBA::Boolean get_long(const char* key, CORBA::Long&) override { return read(key); }
  CORBA::Boolean get_boolean(const char* key, CORBA::Boolean&) override { return read(key); }
  CORBA::Boolean get_string(const char* key, CORBA::String_out) override { return read(key); }

 private:
  bool read(const char* key) {
    if (m_key != key) return false;
    if (m_corba) throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    throw std::runtime_error("configuration broken");
  }
  const std::string m_key;
  const bool m_corba;
};

// An event log that raises when asked for its filter or when given an
// event.
class RaisingEventLog : public virtual ZV_Logging::EventLog,
                        public ZV_CORBA::RefCountedLocalObject {
 public:
  explicit RaisingEventLog(bool on_filter) : m_on_filter(on_filter) {}
  CORBA::UShort enabled_priorities(const char*) override {
    if (m_on_filter) throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO);
    return kInfoAndError;
  }
  void report_event(const char*, CORBA::ULong, CORBA::UShort, const char*,
                    const CORBA::AnySeq&) override {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }

 private:
  const bool m_on_filter;
};

// A participant servant active in `orb`'s root POA; the POA holds the only
// servant reference.
template <class Servant, class Interface>
typename Interface::_ptr_type participant(TestOrb& orb, Servant* servant) {
  CORBA::Object_var obj = orb.activate(servant);
  servant->_remove_ref();
  return narrow<Interface>(obj.in());
}

std::string reported_value(const EventFile& events, const std::string& setting) {
  for (const auto& e : events.with_id(204)) {
    if (e.at("params").at(0) == setting) return e.at("params").at(1).dump();
  }
  return "(not reported)";
}

TEST(PerORBState, OneStatePerApplicationOrbAndNoneUnderTheInternalOrbId) {
  TempDir dir;
  const EventFile internal_events(dir.file("internal.jsonl")), app_events(dir.file("app.jsonl"));

  // First, so that it owns omniORB's RootPOA.
  TestOrb::Options internal_options;
  internal_options.id = "ots_vesk_orb";
  internal_options.init.overrides = internal_events.settings();
  TestOrb internal_id(internal_options);
  EXPECT_EQ(internal_id.orb()->live_state_count(), 0);
  EXPECT_THROW(CORBA::Object_var(
                   internal_id.orb()->resolve_initial_references("TransactionFactory")),
               CORBA::ORB::InvalidName);
  EXPECT_THROW(PortableServer::POA_var(internal_id.root_poa()->find_POA(kPoaName, false)),
               PortableServer::POA::AdapterNonExistent);

  ZV_ORBPlugIn::ORBPlugIn_var plugin = service_plugin();
  ASSERT_FALSE(CORBA::is_nil(plugin.in()));
  EXPECT_EQ(plugin->create_per_orb_state(internal_id.orb()), nullptr);
  EXPECT_EQ(plugin->plugin_flags(), 0);

  TestOrb::Options app_options;
  app_options.id = "app";
  app_options.init.overrides = app_events.settings();
  TestOrb app(app_options);
  EXPECT_EQ(app.orb()->live_state_count(), 1);
  CosTransactions::TransactionFactory_var factory = published_factory(app.orb());
  EXPECT_FALSE(factory->_non_existent());
  EXPECT_NO_THROW(PortableServer::POA_var(app.root_poa()->find_POA(kPoaName, false)));

  app.destroy();
  internal_id.destroy();
  // The state went with the framework's reference.
  EXPECT_EQ(app.orb()->live_state_count(), 0);
  EXPECT_EQ(app_events.ids(), started_ids() + Ids{203});
  EXPECT_EQ(internal_events.ids(), Ids{});
}

TEST(PerORBState, TwoApplicationOrbsGetIndependentStates) {
  TempDir dir;
  dir.write("two.toml", R"(
[scopes.alpha.plugins.ots_vesk]
otid_format_id = 1
transaction_factory_name = "AlphaFactory"
[scopes.beta.plugins.ots_vesk]
otid_format_id = 2
)");
  auto options = [&](const std::string& name) {
    TestOrb::Options o;
    o.id = "app";
    o.args = {"-ORBname", name, "-ORBconfig_domains_dir", dir.path(), "-ORBdomain_name", "two"};
    o.init.overrides = EventFile::settings_for(dir.file(name + ".jsonl"));
    return o;
  };
  TestOrb alpha(options("alpha")), beta(options("beta"));

  struct Side {
    TestOrb& orb;
    const char* published;
    CORBA::Long format_id;
    CosTransactions::TransactionFactory_var factory;
    PortableServer::POA_var poa;
    CosTransactions::Coordinator_var coordinator;
  } sides[] = {{alpha, "AlphaFactory", 1, {}, {}, {}}, {beta, "TransactionFactory", 2, {}, {}, {}}};
  for (Side& s : sides) {
    SCOPED_TRACE(s.published);
    EXPECT_EQ(s.orb.orb()->live_state_count(), 1);
    s.factory = published_factory(s.orb.orb(), s.published);
    s.poa = s.orb.root_poa()->find_POA(kPoaName, false);
    PortableServer::ObjectId_var oid = s.poa->reference_to_id(s.factory.in());
    EXPECT_EQ(text(PortableServer::ObjectId_to_string(oid.in())), "TransactionFactory");
    CosTransactions::Control_var control = s.factory->create(0);
    s.coordinator = control->get_coordinator();
    CosTransactions::PropagationContext_var ctx = s.coordinator->get_txcontext();
    EXPECT_EQ(ctx->current.otid.formatID, s.format_id);
  }
  // Each POA hangs under its own ORB's root POA.
  EXPECT_NE(text(alpha.root_poa()->the_name()), text(beta.root_poa()->the_name()));
  for (Side& s : sides) {
    PortableServer::POA_var parent = s.poa->the_parent();
    EXPECT_EQ(text(parent->the_name()), text(s.orb.root_poa()->the_name()));
  }
  EXPECT_FALSE(sides[0].factory->_is_equivalent(sides[1].factory.in()));
  EXPECT_THROW(CORBA::Object_var(beta.orb()->resolve_initial_references("AlphaFactory")),
               CORBA::ORB::InvalidName);

  // Shutting one down rolls back its own transactions only.
  alpha.orb()->shutdown(true);
  EXPECT_THROW(sides[0].coordinator->get_status(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_EQ(sides[1].coordinator->get_status(), CosTransactions::StatusActive);
  EXPECT_FALSE(sides[1].factory->_non_existent());

  const EventFile alpha_events(dir.file("alpha.jsonl")), beta_events(dir.file("beta.jsonl"));
  EXPECT_EQ(alpha_events.ids(), (started_ids() + Ids{200, 202, 203}));
  EXPECT_EQ(beta_events.ids(), started_ids() + Ids{200});
  EXPECT_EQ(reported_value(alpha_events, "orb_name"), "\"alpha\"");
  EXPECT_EQ(reported_value(alpha_events, "transaction_factory_name"), "\"AlphaFactory\"");
  EXPECT_EQ(reported_value(beta_events, "orb_name"), "\"beta\"");
  EXPECT_EQ(reported_value(beta_events, "transaction_factory_name"), "\"TransactionFactory\"");
}

// Start-up, some work and shut-down under several filters. The work is a
// commit whose synchronization fails: 200 (info) when the transaction is
// made, 103 (error) for the failure.
TEST(PerORBState, StartAndShutDownEventsFollowTheFilter) {
  const struct {
    const char* name;
    std::int64_t filter;
    Ids started, worked, finished;
  } cases[] = {
      {"info and error", kInfoAndError, started_ids(), {200, 103}, {203}},
      {"error only", 16, {}, {103}, {}},
      {"warning and fatal", 8 | 32, {}, {}, {}},
      {"nothing", 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const EventFile events(dir.file("events.jsonl"));
    TestOrb::Options options;
    options.init.overrides = events.settings(c.filter);
    TestOrb orb(options);
    EXPECT_EQ(events.ids(), c.started);

    CallLog log;
    auto* servant = new TestSynchronization(log, "s");
    servant->on_before = Fault::CommFailure;
    CosTransactions::Synchronization_var sync =
        participant<TestSynchronization, CosTransactions::Synchronization>(orb, servant);
    CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Coordinator_var coordinator = control->get_coordinator();
    CosTransactions::Terminator_var terminator = control->get_terminator();
    EXPECT_EQ(outcome([&] {
                coordinator->register_synchronization(CosTransactions::Synchronization::_nil());
              }),
              "BAD_PARAM 0x0 COMPLETED_NO");
    coordinator->register_synchronization(sync.in());
    EXPECT_EQ(outcome([&] { terminator->commit(false); }),
              "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES");
    EXPECT_EQ(events.ids(), c.started + c.worked);

    orb.orb()->shutdown(true);
    EXPECT_EQ(events.ids(), c.started + c.worked + c.finished);
    for (const auto& e : events.events()) {
      if (e.at("subsystem") != "ZV_OTS_VESK") continue;
      const int id = e.at("id");
      EXPECT_EQ(e.at("priority"), id == 103 ? 16 : 1) << "event " << id;
      if (id == 206 || id == 203) {
        EXPECT_EQ(e.at("params"), nlohmann::json::array());
        EXPECT_EQ(e.at("text"), id == 206 ? ZV_OTS_Vesk_Logging::PLUGIN_READY.text
                                          : ZV_OTS_Vesk_Logging::SHUTDOWN_COMPLETE.text);
      }
    }
  }
}

// A CORBA system exception of the configuration, the event log or the
// internal ORB while the state is built fails the ORB's start with
// INITIALIZE/DEPENDANT_PLUGIN_NOT_LOADED; another exception passes as it is.
TEST(PerORBState, ConstructionFailuresFailTheOrbStart) {
  constexpr const char* kNotLoaded =
      "INITIALIZE (ZV_OTS_Vesk DEPENDANT_PLUGIN_NOT_LOADED, COMPLETED_NO)";
  TempDir dir;
  const struct {
    const char* name;
    std::function<void(ZV_CORBA::ORBInitOptions&)> setup;
    const char* expected;
  } cases[] = {
      {"configuration raises on the first read",
       [](ZV_CORBA::ORBInitOptions& o) {
         o.configuration =
             new RaisingConfiguration("plugins:ots_vesk:transaction_timeout_period", true);
       },
       kNotLoaded},
      {"configuration raises on the last read",
       [](ZV_CORBA::ORBInitOptions& o) {
         o.configuration = new RaisingConfiguration("plugins:ots:support_ots_v11", true);
       },
       kNotLoaded},
      {"event log raises when asked for its filter",
       [](ZV_CORBA::ORBInitOptions& o) { o.event_log = new RaisingEventLog(true); }, kNotLoaded},
      {"event log raises on the first setting's report",
       [](ZV_CORBA::ORBInitOptions& o) { o.event_log = new RaisingEventLog(false); }, kNotLoaded},
      {"internal ORB cannot read its domain",
       [&](ZV_CORBA::ORBInitOptions& o) {
         o.overrides = {{"plugins:ots_vesk:use_internal_orb", Value(true)},
                        {"config_domains_dir", Value(dir.path())},
                        {"domain_name", Value(std::string("missing"))}};
       },
       kNotLoaded},
      {"configuration raises a C++ exception",
       [](ZV_CORBA::ORBInitOptions& o) {
         o.configuration = new RaisingConfiguration("domain_name", false);
       },
       "std::runtime_error configuration broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrb::Options options;
    c.setup(options.init);
    ZV_Config::Configuration_var configuration = options.init.configuration;
    ZV_Logging::EventLog_var event_log = options.init.event_log;
    std::string got = "ORB started";
    try {
      TestOrb orb(options);
    } catch (const CORBA::SystemException& e) {
      got = ZV_CORBA::describe_exception(e);
    } catch (const std::runtime_error& e) {
      got = std::string("std::runtime_error ") + e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  // Nothing of the failed starts is left in the way of the next ORB.
  TestOrb orb;
  EXPECT_EQ(orb.orb()->live_state_count(), 1);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
  EXPECT_FALSE(factory->_non_existent());
}

// With use_internal_orb the state starts an ORB "ots_vesk_orb" of its own
// with exactly six arguments, and the transaction POA lives there.
TEST(PerORBState, InternalOrbGetsSixArgumentsAndServesTheFactory) {
  TempDir dir;
  dir.write("inner.toml",
            "[plugins.ots_vesk]\nuse_internal_orb = true\norb_name = \"tx.inner\"\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    Overrides overrides;
    std::vector<std::string> expected;
  } cases[] = {
      {"names from the domain",
       {"-ORBname", "app.main", "-ORBconfig_domains_dir", dir.path(), "-ORBdomain_name", "inner"},
       {},
       {"-ORBname", "tx.inner", "-ORBconfig_domains_dir", dir.path(), "-ORBdomain_name",
        "inner"}},
      {"no domain and no orb_name",
       {"-ORBname", "app.main"},
       {{"plugins:ots_vesk:use_internal_orb", Value(true)}},
       {"-ORBname", "app.main", "-ORBconfig_domains_dir", "", "-ORBdomain_name", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrbRecorder recorder;
    TestOrb::Options options;
    options.id = "app";
    options.args = c.args;
    options.init.overrides = c.overrides;
    TestOrb app(options);
    ZV_CORBA::ZV_ORB_ptr internal = recorder.find("ots_vesk_orb");
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->init_arguments(), c.expected);
    EXPECT_EQ(text(internal->get_orb_name()), c.expected[1]);
    EXPECT_EQ(internal->live_state_count(), 0);
    EXPECT_EQ(app.orb()->live_state_count(), 1);

    // Its own root POA holds the transaction POA, which shares that root's
    // manager (active, although nobody but the state activated it).
    PortableServer::POA_var internal_root = root_of(internal);
    EXPECT_NE(text(internal_root->the_name()), text(app.root_poa()->the_name()));
    EXPECT_THROW(PortableServer::POA_var(app.root_poa()->find_POA(kPoaName, false)),
                 PortableServer::POA::AdapterNonExistent);
    PortableServer::POA_var poa = internal_root->find_POA(kPoaName, false);
    PortableServer::POAManager_var root_manager = internal_root->the_POAManager();
    PortableServer::POAManager_var poa_manager = poa->the_POAManager();
    EXPECT_EQ(poa_manager->get_state(), PortableServer::POAManager::ACTIVE);
    root_manager->hold_requests(false);
    EXPECT_EQ(poa_manager->get_state(), PortableServer::POAManager::HOLDING);
    root_manager->activate();
    EXPECT_EQ(poa_manager->get_state(), PortableServer::POAManager::ACTIVE);

    // The application ORB publishes the internal factory, in a reference
    // of its own that works.
    CosTransactions::TransactionFactory_var published = published_factory(app.orb());
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("TransactionFactory");
    CORBA::Object_var internal_ref = poa->id_to_reference(oid.in());
    EXPECT_TRUE(published->_is_equivalent(internal_ref.in()));
    EXPECT_EQ(text(app.orb()->object_to_string(published.in())),
              text(internal->object_to_string(internal_ref.in())));
    CosTransactions::Control_var control = published->create(0);
    CosTransactions::Terminator_var terminator = control->get_terminator();
    terminator->rollback();

    // The internal ORB ends with the application ORB's state.
    app.orb()->shutdown(true);
    EXPECT_TRUE(internal->is_shut_down());
    EXPECT_THROW(CORBA::Object_var(internal->resolve_initial_references("RootPOA")),
                 CORBA::OBJECT_NOT_EXIST);
  }
}

// A state built and driven by the test itself, to look at it between the
// phases.
TEST(PerORBState, ShutDownPhasesRunInOrder) {
  TempDir dir;
  const EventFile events(dir.file("events.jsonl"));
  TestOrb::Options options;
  options.init.overrides = events.settings();
  std::unique_ptr<TestOrb> orb;
  {
    WithoutServicePlugIn without;
    orb = std::make_unique<TestOrb>(options);
  }
  ASSERT_EQ(orb->orb()->live_state_count(), 0);

  auto* state = new ZV_OTS_Vesk_PerORBState(orb->orb());
  EXPECT_EQ(orb->orb()->live_state_count(), 1);
  EXPECT_EQ(state->orb(), orb->orb());
  EXPECT_EQ(state->active_orb(), orb->orb());
  EXPECT_FALSE(state->flag_query());
  EXPECT_EQ(state->log_filter(), kInfoAndError);
  ASSERT_EQ(state->branch_qualifier().length(), 2u);
  EXPECT_EQ(state->branch_qualifier()[0], 0x5A);
  EXPECT_EQ(state->branch_qualifier()[1], 0x56);
  EXPECT_EQ(state->settings().transaction_factory_name, "TransactionFactory");
  EXPECT_TRUE(CORBA::is_nil(state->poa()));
  EXPECT_EQ(state->registry(), nullptr);
  EXPECT_EQ(state->factory(), nullptr);
  EXPECT_EQ(state->timeout_manager(), nullptr);
  EXPECT_EQ(events.ids(), Ids(kReportedSettings, 204));

  state->post_init();
  EXPECT_FALSE(CORBA::is_nil(state->poa()));
  ASSERT_NE(state->registry(), nullptr);
  EXPECT_NE(state->factory(), nullptr);
  EXPECT_NE(state->timeout_manager(), nullptr);
  EXPECT_EQ(events.ids(), started_ids());

  CallLog log;
  CosTransactions::Resource_var resource =
      participant<TestResource, CosTransactions::Resource>(*orb, new TestResource(log, "r"));
  CosTransactions::TransactionFactory_var factory = published_factory(orb->orb());
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(resource.in());
  EXPECT_EQ(state->registry()->size(), 1u);

  // pre_shutdown: the transaction is rolled back; the factory still serves.
  state->pre_shutdown();
  EXPECT_EQ(log.calls(), Calls{"r.rollback"});
  EXPECT_EQ(state->registry()->size(), 0u);
  EXPECT_FALSE(factory->_non_existent());
  EXPECT_EQ(events.ids(), (started_ids() + Ids{200, 202}));

  // orb_shutdown: factory, POA, registry and time-out manager are gone.
  state->orb_shutdown();
  EXPECT_TRUE(factory->_non_existent());
  EXPECT_TRUE(CORBA::is_nil(state->poa()));
  EXPECT_EQ(state->registry(), nullptr);
  EXPECT_EQ(state->factory(), nullptr);
  EXPECT_EQ(state->timeout_manager(), nullptr);
  EXPECT_EQ(events.ids(), (started_ids() + Ids{200, 202}));

  // post_shutdown: the last event; the settings stay readable to the end.
  state->post_shutdown();
  EXPECT_EQ(state->settings().transaction_factory_name, "TransactionFactory");
  EXPECT_EQ(events.ids(), (started_ids() + Ids{200, 202, 203}));

  state->_remove_ref();  // the framework's reference, the last one
  EXPECT_EQ(orb->orb()->live_state_count(), 0);
}

// pre_shutdown rolls back every live transaction, whatever their order; one
// whose resource failed the commit with COMM_FAILURE has ended already
// (outcome unknown) and is not met again.
TEST(PerORBState, PreShutdownRollsBackEveryLiveTransaction) {
  TempDir dir;
  const EventFile events(dir.file("events.jsonl"));
  TestOrb::Options options;
  options.init.overrides = events.settings();
  TestOrb orb(options);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());

  struct Tx {
    CosTransactions::Coordinator_var coordinator;
    CosTransactions::Terminator_var terminator;
    CORBA::ULong bucket;
    std::string id;
  };
  std::vector<Tx> txs(4);
  for (Tx& tx : txs) {
    CosTransactions::Control_var control = factory->create(0);
    tx.coordinator = control->get_coordinator();
    tx.terminator = control->get_terminator();
    CosTransactions::PropagationContext_var ctx = tx.coordinator->get_txcontext();
    tx.bucket = ZV_OTS_OTID::hash(ctx->current.otid) % ZV_OTS_Vesk_TransactionRegistry::BUCKET_COUNT;
    tx.id = ZV_OTS_OTID::to_string(ctx->current.otid);
  }
  // The registry hands its transactions out by bucket: the stuck one is the
  // first that pre_shutdown meets.
  std::stable_sort(txs.begin(), txs.end(),
                   [](const Tx& a, const Tx& b) { return a.bucket < b.bucket; });

  CallLog log;
  auto* stuck_servant = new TestResource(log, "stuck");
  stuck_servant->on_commit_one_phase = Fault::CommFailure;
  CosTransactions::Resource_var stuck =
      participant<TestResource, CosTransactions::Resource>(orb, stuck_servant);
  CosTransactions::Resource_var resource =
      participant<TestResource, CosTransactions::Resource>(orb, new TestResource(log, "r"));
  CosTransactions::Synchronization_var sync =
      participant<TestSynchronization, CosTransactions::Synchronization>(
          orb, new TestSynchronization(log, "s"));
  CosTransactions::RecoveryCoordinator_var rc0 = txs[0].coordinator->register_resource(stuck.in());
  CosTransactions::RecoveryCoordinator_var rc1 =
      txs[1].coordinator->register_resource(resource.in());
  txs[2].coordinator->register_synchronization(sync.in());

  EXPECT_EQ(outcome([&] { txs[0].terminator->commit(false); }), "COMM_FAILURE 0x0 COMPLETED_MAYBE");
  EXPECT_EQ(outcome([&] { txs[0].terminator->rollback(); }),
            "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO");
  log.clear();

  orb.orb()->shutdown(true);
  Calls calls = log.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"r.rollback", "s.after_completion(StatusRolledBack)"}));
  std::vector<std::string> rolled_back;
  for (const auto& e : events.with_id(202)) rolled_back.push_back(e.at("params").at(0));
  std::sort(rolled_back.begin(), rolled_back.end());
  std::vector<std::string> expected{txs[1].id, txs[2].id, txs[3].id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rolled_back, expected);
  EXPECT_EQ(events.ids().back(), 203);
  // The framework reports a phase that raises; none did.
  EXPECT_EQ(events.ids("ZV_CORE"), Ids{});
  // Nothing keeps the state alive any more.
  EXPECT_THROW(txs[0].coordinator->get_status(), CORBA::OBJECT_NOT_EXIST);
  EXPECT_EQ(orb.orb()->live_state_count(), 0);
}

// orb_shutdown drops the failure to deactivate a factory that is no longer
// active and still runs its remaining steps: the internal ORB is shut down,
// and post_shutdown reports 203.
TEST(PerORBState, OrbShutdownToleratesAFactoryNoLongerActive) {
  const struct {
    const char* name;
    bool destroy_poa;  // else: deactivate the factory only
    bool internal_orb;
  } cases[] = {
      {"transaction POA destroyed", true, false},
      {"factory deactivated", false, false},
      {"internal ORB's transaction POA destroyed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const EventFile events(dir.file("events.jsonl"));
    OrbRecorder recorder;
    TestOrb::Options options;
    options.init.overrides = events.settings();
    options.init.overrides.emplace_back("plugins:ots_vesk:use_internal_orb", Value(c.internal_orb));
    TestOrb orb(options);
    ZV_CORBA::ZV_ORB_ptr active = c.internal_orb ? recorder.find("ots_vesk_orb") : orb.orb();
    ASSERT_NE(active, nullptr);
    PortableServer::POA_var root = root_of(active);
    PortableServer::POA_var poa = root->find_POA(kPoaName, false);
    CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
    if (c.destroy_poa) {
      poa->destroy(true, true);
    } else {
      PortableServer::ObjectId_var oid = poa->reference_to_id(factory.in());
      poa->deactivate_object(oid.in());
    }
    EXPECT_TRUE(factory->_non_existent());

    orb.orb()->shutdown(true);
    EXPECT_EQ(events.ids(), started_ids() + Ids{203});
    EXPECT_EQ(events.ids("ZV_CORE"), Ids{});
    if (c.internal_orb) {
      EXPECT_TRUE(active->is_shut_down());
    }
  }
}

}  // namespace

namespace {

// A start that fails in post_init (an empty factory name cannot be
// published) takes back what it made: the state, its factory and its POA
// do not stay behind (AddressSanitizer builds see a leak otherwise).
TEST(PerORBState, StartThatFailsInPostInitLeavesNothingBehind) {
  TestOrb keeper;  // keeps omniORB and its RootPOA alive across the failure
  TestOrb::Options options;
  options.id = "failing";
  options.init.overrides = {
      {"plugins:ots_vesk:transaction_factory_name", ZV_Config::Value(std::string(""))}};
  std::string got = "ORB started";
  try {
    TestOrb orb(options);
  } catch (const CORBA::SystemException& e) {
    got = e._name();
  }
  EXPECT_EQ(got, "BAD_PARAM");
  EXPECT_EQ(keeper.orb()->live_state_count(), 1);
}

}  // namespace
