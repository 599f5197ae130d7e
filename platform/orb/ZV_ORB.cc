#include "platform/orb/ZV_ORB.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/ZV_Mutex.h"
#include "platform/config/DomainConfiguration.h"
#include "platform/logging/EventLog.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ORBArguments.h"
#include "platform/orb/ORBExtension.h"
#include "platform/orb/PlugInLoader.h"

namespace ZV_CORBA {

const char* const ZV_ORB::_PD_repoId = "IDL:zvots.org/ZV_CORBA/ZV_ORB:1.0";

namespace {

// The process's omniORB ORB, shared by every logical ORB.
//
// Lock order: taken before nothing else but the extensions' lock; never
// held while a plug-in runs (the extensions install and remove omniORB's
// interceptors under it).
struct OmniProcess {
  ZV_Mutex mutex;  // guards the fields below
  CORBA::ORB_ptr omni ZV_GUARDED_BY(mutex) = CORBA::ORB::_nil();  // one reference, or nil
  int live_orbs ZV_GUARDED_BY(mutex) = 0;
  // omniORB's RootPOA already belongs to an ORB.
  bool root_taken ZV_GUARDED_BY(mutex) = false;
  // Child root POAs made in this omniORB lifetime.
  int child_roots ZV_GUARDED_BY(mutex) = 0;
  // Live logical ORBs (not counted references).
  std::vector<ZV_ORB*> orbs ZV_GUARDED_BY(mutex);
};

OmniProcess& process() {
  static auto* p = new OmniProcess();  // used from static destructors too
  return *p;
}

// The layers above that extend every ORB (see ORBExtension), in the order
// they were added.
struct Extensions {
  ZV_Mutex mutex ZV_ACQUIRED_AFTER(process().mutex);  // innermost; guards `list`
  std::vector<ORBExtension*> list ZV_GUARDED_BY(mutex);
};

Extensions& extensions() {
  static auto* e = new Extensions();  // added to from static initialisers
  return *e;
}

std::vector<ORBExtension*> extension_list() {
  Extensions& e = extensions();
  ZV_MutexLock lock(e.mutex);
  return e.list;
}

// The names of the root POAs of logical ORBs after the first begin so.
const char* const kChildRootPrefix = "zv_orb.";

thread_local std::string init_error;
thread_local bool init_reports = true;

[[noreturn]] void fail_init(const std::string& message) {
  init_error = message;
  if (init_reports) std::fprintf(stderr, "ORB_init: %s\n", message.c_str());
  throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
}

// Joins omniORB (initialising it on first use) and tells whether the caller
// gets omniORB's RootPOA. Returns a new reference to omniORB's ORB.
CORBA::ORB_ptr acquire_omniorb(int& argc, char** argv, const std::string& default_endpoint,
                               bool& first, int& child_index) {
  OmniProcess& p = process();
  ZV_MutexLock lock(p.mutex);
  if (CORBA::is_nil(p.omni)) {
    const bool loopback = !names_omniorb_endpoint(argc, argv);
    const char* loopback_opts[][2] = {
        {"endPoint", default_endpoint.empty() ? "giop:tcp:127.0.0.1:" : default_endpoint.c_str()},
        {nullptr, nullptr}};
    try {
      p.omni = CORBA::ORB_init(argc, argv, "omniORB4", loopback ? loopback_opts : nullptr);
    } catch (const CORBA::INITIALIZE& e) {
      // An -ORB option omniORB does not know, or a bad value; omniORB has
      // logged which one.
      p.omni = CORBA::ORB::_nil();
      fail_init("omniORB refused its arguments: " + describe_exception(e));
    }
    for (ORBExtension* e : extension_list()) e->omniorb_started();
    p.root_taken = false;
    p.child_roots = 0;
  } else {
    strip_orb_arguments(argc, argv);
  }
  ++p.live_orbs;
  first = !p.root_taken;
  p.root_taken = true;
  child_index = first ? 0 : ++p.child_roots;
  return CORBA::ORB::_duplicate(p.omni);
}

// Leaves omniORB; the last logical ORB shuts it down and destroys it.
void release_omniorb() {
  OmniProcess& p = process();
  ZV_MutexLock lock(p.mutex);
  if (--p.live_orbs > 0) return;
  CORBA::ORB_ptr omni = p.omni;
  p.omni = CORBA::ORB::_nil();
  // Before the destruction: omniORB refuses interceptor changes after it.
  const std::vector<ORBExtension*> list = extension_list();
  for (auto e = list.rbegin(); e != list.rend(); ++e) (*e)->omniorb_ending();
  try {
    omni->destroy();
  } catch (const CORBA::Exception&) {
  }
  CORBA::release(omni);
}

}  // namespace

void add_orb_extension(ORBExtension* extension) {
  Extensions& e = extensions();
  ZV_MutexLock lock(e.mutex);
  e.list.push_back(extension);
}

const std::string& ORB_init_error() { return init_error; }

namespace {

// omniORB makes each interface's shared nil reference on the first _nil()
// with a check outside its lock, so the first uses must not race: the
// _var members of a logical ORB, made by ORB_init on any thread, ask for
// these before any other thread can.
void make_nil_references_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    static_cast<void>(CORBA::Object::_nil());
    static_cast<void>(CORBA::ORB::_nil());
    static_cast<void>(PortableServer::POA::_nil());
    static_cast<void>(ZV_Logging::EventLog::_nil());
    static_cast<void>(ZV_ORBPlugIn::PerORBState::_nil());
  });
}

}  // namespace

ZV_ORB_ptr ORB_init(int& argc, char** argv, const char* orb_id,
                    const ORBInitOptions* options) {
  make_nil_references_once();
  init_error.clear();
  // Restored on the way out: ORB_init nests for an internal ORB.
  struct Reports {
    bool saved = init_reports;
    ~Reports() { init_reports = saved; }
  } reports;
  init_reports = !options || options->report_errors;
  std::vector<std::string> given;
  for (int i = 0; i < argc && argv && argv[i]; ++i) given.emplace_back(argv[i]);
  ORBArguments args;
  try {
    args = strip_platform_arguments(argc, argv);
  } catch (const ORBArgumentError& e) {
    fail_init(e.what());
  }
  std::string id = (orb_id && *orb_id) ? orb_id : args.id;
  std::string name = args.has_name ? args.name : id;

  bool first = false;
  int child_index = 0;
  const int before_omniorb = argc;
  CORBA::ORB_var omni = acquire_omniorb(argc, argv, options ? options->default_endpoint : "",
                                        first, child_index);
  // omniORB takes its own options out without ending the shortened argv.
  if (argv && argc < before_omniorb) argv[argc] = nullptr;
  ZV_ORB* orb = new ZV_ORB(id, name, omni.in());
  ZV_ORB_var holder = orb;
  {
    ZV_MutexLock lock(process().mutex);
    process().orbs.push_back(orb);
  }
  orb->m_init_arguments = std::move(given);
  try {
    orb->setup(args.domains_dir, args.domain_name, options, first);
    if (!first) {
      // A root POA of its own, named after the ORB so that traces read well.
      PortableServer::POA_var omni_root = PortableServer::POA::_narrow(
          CORBA::Object_var(omni->resolve_initial_references("RootPOA")).in());
      CORBA::PolicyList none;
      const std::string poa_name =
          kChildRootPrefix + std::to_string(child_index) + "." + id;
      orb->m_root_poa = omni_root->create_POA(
          poa_name.c_str(), PortableServer::POAManager::_nil(), none);
      orb->m_own_root_poa = true;
      orb->register_initial_reference("RootPOA", orb->m_root_poa.in(), true);
    }
  } catch (const ZV_Config::ConfigError& e) {
    orb->destroy();
    fail_init(e.what());
  } catch (const ZV_Logging::EventLogError& e) {
    orb->destroy();
    fail_init(e.what());
  } catch (...) {
    orb->destroy();
    throw;
  }
  try {
    orb->start_plugins();
  } catch (const PlugInLoadError& e) {
    orb->destroy();
    fail_init(e.what());
  } catch (...) {
    orb->destroy();
    throw;
  }
  return holder._retn();
}

ZV_ORB::ZV_ORB(std::string id, std::string name, CORBA::ORB_ptr omni)
    : CORBA::ORB(0),
      m_id(std::move(id)),
      m_name(std::move(name)),
      m_omni(CORBA::ORB::_duplicate(omni)) {}

ZV_ORB::~ZV_ORB() {
  // An ORB released without destroy() (it then has no per-ORB state, which
  // would hold a reference) ends here instead.
  if (!m_destroyed) end();
  if (m_destroyer.joinable()) {
    // The destroyer drops the last reference as its own last step.
    if (m_destroyer.get_id() == std::this_thread::get_id()) {
      m_destroyer.detach();
    } else {
      m_destroyer.join();
    }
  }
}

void ZV_ORB::setup(const std::string& domains_dir, const std::string& domain_name,
                   const ORBInitOptions* options, bool first_of_omniorb) {
  ZV_Config::DomainConfiguration::Source source{domains_dir, domain_name,
                                                options ? options->config_file : ""};
  m_configuration = ZV_CORBA::adopt(new ZV_Config::DomainConfiguration(source, m_name));
  if (options) {
    for (const auto& [key, value] : options->overrides) m_configuration->set_override(key, value);
  }
  m_event_log = new ZV_Logging::PlatformEventLog(*m_configuration);

  register_initial_reference(
      "ZV_Configuration",
      (options && !CORBA::is_nil(options->configuration)) ? options->configuration
                                                           : m_configuration.get(),
      true);
  register_initial_reference(
      "ZV_EventLog",
      (options && !CORBA::is_nil(options->event_log)) ? options->event_log : m_event_log.in(),
      true);
  for (ORBExtension* e : extension_list()) e->orb_started(*this);

  if (first_of_omniorb) {
    CORBA::Object_var root = m_omni->resolve_initial_references("RootPOA");
    m_root_poa = PortableServer::POA::_narrow(root.in());
  }
}

void ZV_ORB::start_plugins() {
  load_configured_plugins(*m_configuration);

  ZV_PlugIn::PlugInManager_var manager = ZV_PlugIn::plugin_manager();
  std::vector<ZV_ORBPlugIn::PerORBState_var> made;
  for (ZV_PlugIn::PlugIn_var& plugin : manager->snapshot()) {
    ZV_ORBPlugIn::ORBPlugIn_var orb_plugin = ZV_ORBPlugIn::ORBPlugIn::_narrow(plugin.in());
    if (CORBA::is_nil(orb_plugin.in())) continue;
    ZV_ORBPlugIn::PerORBState_var state = orb_plugin->create_per_orb_state(this);
    if (!CORBA::is_nil(state.in())) made.push_back(state);
  }
  // Started states join m_states one by one, so that a failing post_init
  // leaves only the states that did start to be shut down.
  for (ZV_ORBPlugIn::PerORBState_var& state : made) {
    state->post_init();
    ZV_MutexLock lock(m_mutex);
    m_states.push_back(state);
  }
}

void ZV_ORB::teardown() {
  const std::vector<ORBExtension*> list = extension_list();
  for (auto e = list.rbegin(); e != list.rend(); ++e) (*e)->orb_ending(*this);
  std::map<std::string, CORBA::Object_var> refs;  // released after the lock
  {
    ZV_MutexLock lock(m_mutex);
    refs.swap(m_initial_refs);
  }
  refs.clear();
  m_event_log = ZV_Logging::EventLog::_nil();
  m_configuration.reset();
  m_root_poa = PortableServer::POA::_nil();
}

void ZV_ORB::report_error(const std::string& text) {
  std::fprintf(stderr, "ZV_ORB %s: %s\n", m_id.c_str(), text.c_str());
  if (CORBA::is_nil(m_event_log.in())) return;
  try {
    CORBA::AnySeq params;
    params.length(1);
    params[0] <<= text.c_str();
    m_event_log->report_event("ZV_CORE", 1, ZV_Logging::PRIORITY_ERROR, "%0", params);
  } catch (...) {
  }
}

ZV_ORB_ptr ZV_ORB::owner_of(PortableServer::POA_ptr poa) {
  if (CORBA::is_nil(poa)) return nullptr;
  // Each ORB's root POA, as it stands now (duplicated under the lock).
  std::vector<std::pair<ZV_ORB_var, PortableServer::POA_var>> roots;
  {
    OmniProcess& p = process();
    ZV_MutexLock lock(p.mutex);
    for (ZV_ORB* orb : p.orbs) {
      // An ORB whose last reference is going (its destructor waits for this
      // lock to leave the list) is not taken.
      if (CORBA::is_nil(orb->m_root_poa.in()) || !orb->try_duplicate()) continue;
      roots.emplace_back(orb, PortableServer::POA::_duplicate(orb->m_root_poa.in()));
    }
  }
  PortableServer::POA_var at = PortableServer::POA::_duplicate(poa);
  while (!CORBA::is_nil(at.in())) {
    for (auto& [orb, root] : roots) {
      if (root.in() == at.in() || root->_is_equivalent(at.in())) return orb._retn();
    }
    try {
      at = at->the_parent();
    } catch (const CORBA::Exception&) {
      break;
    }
  }
  return nullptr;
}

ZV_ORB_ptr ZV_ORB::_duplicate(ZV_ORB_ptr orb) {
  if (orb) orb->_NP_incrRefCount();
  return orb;
}

ZV_ORB_ptr ZV_ORB::_narrow(CORBA::Object_ptr obj) {
  ZV_ORB_ptr orb = obj ? dynamic_cast<ZV_ORB_ptr>(obj) : nullptr;
  if (orb) orb->_NP_incrRefCount();
  return orb;
}

char* ZV_ORB::get_orb_id() { return CORBA::string_dup(m_id.c_str()); }
char* ZV_ORB::get_orb_name() { return CORBA::string_dup(m_name.c_str()); }
char* ZV_ORB::id() { return CORBA::string_dup(m_id.c_str()); }

void ZV_ORB::register_initial_reference(const char* name, CORBA::Object_ptr obj,
                                        CORBA::Boolean replace) {
  if (!name || !*name || CORBA::is_nil(obj)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  CORBA::Object_var dup = CORBA::Object::_duplicate(obj);
  CORBA::Object_var old;  // the reference replaced, released after the lock
  ZV_MutexLock lock(m_mutex);
  if (m_destroyed) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  auto it = m_initial_refs.find(name);
  if (it != m_initial_refs.end()) {
    if (!replace) throw CORBA::ORB::InvalidName();
    old = it->second._retn();
    it->second = dup._retn();
  } else {
    m_initial_refs.emplace(name, dup._retn());
  }
}

void ZV_ORB::register_initial_reference(const char* name, CORBA::Object_ptr obj) {
  register_initial_reference(name, obj, false);
}

CORBA::Object_ptr ZV_ORB::resolve_initial_references(const char* identifier) {
  if (!identifier) throw CORBA::ORB::InvalidName();
  {
    ZV_MutexLock lock(m_mutex);
    if (m_destroyed) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    auto it = m_initial_refs.find(identifier);
    if (it != m_initial_refs.end()) return CORBA::Object::_duplicate(it->second.in());
  }
  return m_omni->resolve_initial_references(identifier);
}

CORBA::ORB::ObjectIdList* ZV_ORB::list_initial_services() {
  ObjectIdList_var omni = m_omni->list_initial_services();
  std::vector<std::string> names;
  for (CORBA::ULong i = 0; i < omni->length(); ++i) names.emplace_back(omni[i].in());
  {
    ZV_MutexLock lock(m_mutex);
    for (const auto& [name, obj] : m_initial_refs) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ObjectIdList* out = new ObjectIdList(static_cast<CORBA::ULong>(names.size()));
  out->length(static_cast<CORBA::ULong>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) (*out)[i] = names[i].c_str();
  return out;
}

char* ZV_ORB::object_to_string(CORBA::Object_ptr obj) { return m_omni->object_to_string(obj); }

CORBA::Object_ptr ZV_ORB::string_to_object(const char* text) {
  return m_omni->string_to_object(text);
}

CORBA::Boolean ZV_ORB::work_pending() { return m_omni->work_pending(); }
void ZV_ORB::perform_work() { m_omni->perform_work(); }

void ZV_ORB::run() {
  ZV_MutexUniqueLock lock(m_mutex);
  m_shut_down_cond.wait(lock, [this]() ZV_REQUIRES(m_mutex) { return m_shut_down; });
}

bool ZV_ORB::is_shut_down() {
  ZV_MutexLock lock(m_mutex);
  return m_shut_down;
}

void ZV_ORB::shutdown(CORBA::Boolean wait_for_completion) {
  // An upcall cannot wait for the POAs: they wait for it.
  const bool upcall = in_upcall();
  std::vector<ZV_ORBPlugIn::PerORBState_var> states;
  {
    ZV_MutexUniqueLock lock(m_mutex);
    if (m_shutting_down) {
      if (wait_for_completion && !upcall) {
        m_shut_down_cond.wait(lock, [this]() ZV_REQUIRES(m_mutex) { return m_shut_down; });
      }
      return;
    }
    m_shutting_down = true;
    states.swap(m_states);
  }
  using Phase = void (ZV_ORBPlugIn::PerORBState::*)();
  const std::pair<Phase, const char*> phases[] = {
      {&ZV_ORBPlugIn::PerORBState::pre_shutdown, "pre_shutdown"},
      {&ZV_ORBPlugIn::PerORBState::orb_shutdown, "orb_shutdown"},
      {&ZV_ORBPlugIn::PerORBState::post_shutdown, "post_shutdown"}};
  for (const auto& [phase, phase_name] : phases) {
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
      try {
        ((*it).in()->*phase)();
      } catch (const CORBA::Exception& e) {
        report_error(std::string(phase_name) + " of a per-ORB state raised " +
                     describe_exception(e));
      } catch (const std::exception& e) {
        report_error(std::string(phase_name) + " of a per-ORB state raised " + e.what());
      } catch (...) {
        report_error(std::string(phase_name) + " of a per-ORB state raised an exception");
      }
    }
  }
  states.clear();
  if (!wait_for_completion && !upcall) {
    // Without waiting: the POAs are destroyed, and the ORB counts as shut
    // down, on a thread of our own that destroy() joins, so that nothing of
    // the ORB still runs once the application has destroyed it.
    _NP_incrRefCount();  // the destroyer's; dropped as its last step
    PortableServer::POA_var root = PortableServer::POA::_duplicate(m_root_poa.in());
    ZV_MutexLock lock(m_mutex);
    m_destroyer = std::thread([this, root] {
      destroy_poas(root.in(), true);
      finish_shutdown();
      _NP_decrRefCount();  // may delete this ORB: nothing of it is touched below
    });
    return;
  }
  destroy_poas(m_root_poa.in(), wait_for_completion && !upcall);
  finish_shutdown();
}

bool ZV_ORB::in_upcall() {
  try {
    CORBA::Object_var obj = m_omni->resolve_initial_references("POACurrent");
    PortableServer::Current_var current = PortableServer::Current::_narrow(obj.in());
    if (CORBA::is_nil(current.in())) return false;
    PortableServer::POA_var poa = current->get_POA();
    return true;
  } catch (const PortableServer::Current::NoContext&) {
    return false;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

void ZV_ORB::destroy_poas(PortableServer::POA_ptr root, bool wait_for_completion) {
  // An ORB's POAs end with it. The first ORB shares omniORB's RootPOA with
  // the process, so it destroys the POAs below it except the other ORBs'
  // roots; every later ORB destroys its own root.
  auto destroy_poa = [wait_for_completion](PortableServer::POA_ptr poa) {
    try {
      poa->destroy(true, wait_for_completion);
    } catch (const CORBA::BAD_INV_ORDER&) {
      // Called from an upcall: cannot wait for ourselves.
      try {
        poa->destroy(true, false);
      } catch (const CORBA::Exception&) {
      }
    } catch (const CORBA::Exception&) {
    }
  };
  if (CORBA::is_nil(root)) return;
  if (m_own_root_poa) {
    destroy_poa(root);
  } else {
    try {
      PortableServer::POAList_var children = root->the_children();
      for (CORBA::ULong i = 0; i < children->length(); ++i) {
        // Other logical ORBs' roots carry this prefix, also while one is
        // still being made by an ORB_init on another thread.
        CORBA::String_var name = children[i]->the_name();
        if (std::strncmp(name.in(), kChildRootPrefix, std::strlen(kChildRootPrefix)) != 0) {
          destroy_poa(children[i]);
        }
      }
    } catch (const CORBA::Exception&) {
    }
  }
}

void ZV_ORB::finish_shutdown() {
  {
    ZV_MutexLock lock(m_mutex);
    m_shut_down = true;
  }
  m_shut_down_cond.notify_all();
}

void ZV_ORB::join_destroyer() {
  std::thread destroyer;
  {
    ZV_MutexLock lock(m_mutex);
    // Not from the destroyer itself, nor before it has finished (an upcall
    // that destroys its ORB cannot wait for the POAs).
    if (m_shut_down && m_destroyer.joinable() &&
        m_destroyer.get_id() != std::this_thread::get_id()) {
      destroyer = std::move(m_destroyer);
    }
  }
  if (destroyer.joinable()) destroyer.join();
}

void ZV_ORB::destroy() {
  {
    ZV_MutexLock lock(m_mutex);
    if (m_destroyed) return;
  }
  shutdown(true);
  join_destroyer();
  {
    ZV_MutexLock lock(m_mutex);
    if (m_destroyed) return;
    m_destroyed = true;
  }
  end();
}

void ZV_ORB::end() {
  {
    OmniProcess& p = process();
    ZV_MutexLock lock(p.mutex);
    p.orbs.erase(std::remove(p.orbs.begin(), p.orbs.end(), this), p.orbs.end());
  }
  teardown();
  release_omniorb();
}

void ZV_ORB::state_created() {
  ZV_MutexLock lock(m_mutex);
  ++m_live_states;
}

void ZV_ORB::state_destroyed() {
  ZV_MutexLock lock(m_mutex);
  --m_live_states;
}

CORBA::Long ZV_ORB::live_state_count() {
  ZV_MutexLock lock(m_mutex);
  return m_live_states;
}

bool ZV_ORB::try_duplicate() {
  int count = m_refcount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (m_refcount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void ZV_ORB::_NP_incrRefCount() { m_refcount.fetch_add(1, std::memory_order_relaxed); }

void ZV_ORB::_NP_decrRefCount() {
  if (m_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void* ZV_ORB::_ptrToObjRef(const char* repo_id) {
  if (repo_id == _PD_repoId || std::strcmp(repo_id, _PD_repoId) == 0) return this;
  if (repo_id == CORBA::ORB::_PD_repoId || std::strcmp(repo_id, CORBA::ORB::_PD_repoId) == 0) {
    return static_cast<CORBA::ORB_ptr>(this);
  }
  if (repo_id == CORBA::Object::_PD_repoId ||
      std::strcmp(repo_id, CORBA::Object::_PD_repoId) == 0) {
    return static_cast<CORBA::Object_ptr>(this);
  }
  return nullptr;
}

}  // namespace ZV_CORBA
