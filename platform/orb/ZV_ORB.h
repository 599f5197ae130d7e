// ZV_CORBA::ZV_ORB: a logical ORB over the process's single omniORB ORB,
// and ZV_CORBA::ORB_init, which makes one.
//
// omniORB allows one ORB per process. A logical ORB adds what the platform
// needs per ORB on top of it: an identifier and a name, a configuration view
// ("ZV_Configuration"), an event log ("ZV_EventLog"), a transaction current
// ("TransactionCurrent"), an initial-reference table of its own that falls
// back to omniORB's, the per-ORB states of the registered plug-ins, and a
// root POA. The first logical ORB of an omniORB lifetime uses omniORB's
// RootPOA; every later one gets a child POA of it with its own POA manager
// as its "RootPOA", so that POA names never collide between logical ORBs.
//
// A ZV_ORB is a CORBA::ORB: CORBA::ORB_var, CORBA::release and
// CORBA::ORB::_narrow work on it. omniORB itself is initialised by the first
// ORB_init and shut down and destroyed with the last logical ORB.
//
// Thread-safe. Lock order: the ORB's own mutex is taken after every lock of
// a plug-in and is never held while a plug-in or omniORB is called.
#ifndef ZV_ORB_ZV_ORB_H
#define ZV_ORB_ZV_ORB_H

#include <omniORB4/CORBA.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ZV_Config.hh>
#include <ZV_Logging.hh>

#include "platform/base/CountedPtr.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/config/Value.h"
#include "platform/orb/ORBPlugIn.h"

namespace ZV_Config {
class DomainConfiguration;
}

namespace ZV_CORBA {

class ZV_ORB;
typedef ZV_ORB* ZV_ORB_ptr;
typedef _CORBA_PseudoObj_Var<ZV_ORB> ZV_ORB_var;

// Settings of ORB_init that do not travel in argv.
struct ORBInitOptions {
  // A TOML domain file used instead of -ORBconfig_domains_dir and
  // -ORBdomain_name.
  std::string config_file;
  // Configuration keys set from code ("plugins:ots_vesk:..." = value); they
  // win over the file.
  std::vector<std::pair<std::string, ZV_Config::Value>> overrides;
  // When not nil, published as "ZV_Configuration" or "ZV_EventLog" instead
  // of the platform's own (which the platform still uses for its own
  // settings). Not consumed: ORB_init takes its own references.
  ZV_Config::Configuration_ptr configuration = nullptr;
  ZV_Logging::EventLog_ptr event_log = nullptr;
  // When false, a failing ORB_init does not write its message to stderr
  // (callers that report ORB_init_error() themselves).
  bool report_errors = true;
  // The endpoint omniORB listens on when neither argv nor omniORB's
  // configuration names one ("" means giop:tcp:127.0.0.1:); a program with
  // TLS credentials (ZV_TLS::TlsCredentials) gives giop:ssl:127.0.0.1:.
  std::string default_endpoint;
};

// Makes a new logical ORB with identifier `orb_id`.
//
// Removes the platform's options -ORBname NAME, -ORBconfig_domains_dir DIR,
// -ORBdomain_name NAME and -ORBid ID from argv (an -ORBid is used when
// `orb_id` is empty), then, on the first call of an omniORB lifetime, hands
// the rest to omniORB, which removes its own -ORB options; later calls
// remove and ignore the remaining -ORB options. Unless argv or the
// environment names an omniORB endpoint or configuration, omniORB listens on
// options->default_endpoint, else giop:tcp:127.0.0.1 only.
//
// Reads the configuration domain, builds the event log, loads the plug-ins
// named by the configuration key "orb_plugins" (library
// "plugins:NAME:shlib_name", default "libzv_NAME.so"), asks every registered
// ORB plug-in for its per-ORB state and calls post_init on each state it
// got, in that order.
//
// Returns the new ORB, owned by the caller. Raises CORBA::INITIALIZE
// (COMPLETED_NO) for a bad option, a configuration file that does not parse,
// an unusable event-log setting or a plug-in library that cannot be loaded,
// after writing a one-line message to stderr (also kept for
// ORB_init_error()); exceptions of the plug-ins pass unchanged.
ZV_ORB_ptr ORB_init(int& argc, char** argv, const char* orb_id = "",
                    const ORBInitOptions* options = nullptr);

// The message of the last ORB_init on this thread that failed with
// CORBA::INITIALIZE ("" when none).
const std::string& ORB_init_error();

// The initial reference `id` of `orb`, narrowed to T (a new reference); nil
// when the ORB has none of that name or it is not a T.
template <class T>
typename T::_ptr_type initial_reference(CORBA::ORB_ptr orb, const char* id) {
  try {
    CORBA::Object_var obj = orb->resolve_initial_references(id);
    return T::_narrow(obj.in());
  } catch (const CORBA::ORB::InvalidName&) {
    return T::_nil();
  }
}

class ZV_ORB : public CORBA::ORB {
 public:
  typedef ZV_ORB_ptr _ptr_type;
  typedef ZV_ORB_var _var_type;

  static ZV_ORB_ptr _duplicate(ZV_ORB_ptr orb);
  // `obj` as a ZV_ORB with one more reference, or nil.
  static ZV_ORB_ptr _narrow(CORBA::Object_ptr obj);
  static ZV_ORB_ptr _nil() { return nullptr; }

  // The identifier given to ORB_init and the ORB's name (-ORBname; the
  // identifier when none was given), as new strings the caller frees.
  char* get_orb_id();
  char* get_orb_name();

  // Publishes `obj` under `name` in this ORB's initial references.
  // With `replace` true an earlier registration is replaced; with false it
  // raises CORBA::ORB::InvalidName. An empty name or a nil object raises
  // CORBA::BAD_PARAM. The ORB keeps a duplicate.
  void register_initial_reference(const char* name, CORBA::Object_ptr obj,
                                  CORBA::Boolean replace) ZV_EXCLUDES(m_mutex);

  // Counts the per-ORB states that are alive for this ORB (for diagnostics).
  void state_created() ZV_EXCLUDES(m_mutex);
  void state_destroyed() ZV_EXCLUDES(m_mutex);
  CORBA::Long live_state_count() ZV_EXCLUDES(m_mutex);

  // CORBA::ORB. resolve_initial_references looks in this ORB's table first,
  // then in omniORB's. run() blocks until this ORB has been shut down.
  // shutdown(wait) runs pre_shutdown, orb_shutdown and post_shutdown on
  // every per-ORB state (last created first, phase by phase), releases the
  // states and, for an ORB with its own root POA, destroys that POA; it does
  // nothing the second time. shutdown(false) returns once the states have
  // run; a thread of the ORB's own then destroys the POAs, and run() and
  // shutdown(true) return once it has (from an upcall, neither waits for
  // the POAs, which wait for it). destroy() shuts down if needed, waits for
  // that thread and ends the ORB; the last destroy of the process ends
  // omniORB.
  char* id() override;
  char* object_to_string(CORBA::Object_ptr obj) override;
  CORBA::Object_ptr string_to_object(const char* text) override;
  ObjectIdList* list_initial_services() override ZV_EXCLUDES(m_mutex);
  CORBA::Object_ptr resolve_initial_references(const char* identifier) override
      ZV_EXCLUDES(m_mutex);
  CORBA::Boolean work_pending() override;
  void perform_work() override;
  void run() override ZV_EXCLUDES(m_mutex);
  void shutdown(CORBA::Boolean wait_for_completion) override ZV_EXCLUDES(m_mutex);
  void destroy() override ZV_EXCLUDES(m_mutex);
  void register_initial_reference(const char* name, CORBA::Object_ptr obj) override
      ZV_EXCLUDES(m_mutex);

  // The platform's own services of this ORB; not duplicated, valid while
  // the ORB lives.
  CORBA::ORB_ptr omni_orb() const { return m_omni; }
  ZV_Config::DomainConfiguration* configuration() const { return m_configuration.get(); }
  ZV_Logging::EventLog_ptr event_log() const { return m_event_log.in(); }
  PortableServer::POA_ptr root_poa() const { return m_root_poa.in(); }

  bool is_shut_down() ZV_EXCLUDES(m_mutex);

  // The live logical ORB whose root POA is `poa` or one of its ancestors (a
  // new reference), or nil. Used by the request interceptors, which are
  // process-wide, to find the ORB a request is for.
  static ZV_ORB_ptr owner_of(PortableServer::POA_ptr poa);

  // The arguments ORB_init was given for this ORB, before any was taken out
  // (for diagnostics and tests).
  const std::vector<std::string>& init_arguments() const { return m_init_arguments; }

  // omniORB's pseudo-object protocol.
  void _NP_incrRefCount() override;
  void _NP_decrRefCount() override;
  void* _ptrToObjRef(const char* repo_id) override;

  static const char* const _PD_repoId;

 private:
  friend ZV_ORB_ptr ORB_init(int&, char**, const char*, const ORBInitOptions*);
  ZV_ORB(std::string id, std::string name, CORBA::ORB_ptr omni);
  ~ZV_ORB() override;

  // Builds configuration, event log, root POA, and the platform's initial
  // references. Throws ZV_Config::ConfigError / ZV_Logging::EventLogError.
  void setup(const std::string& domains_dir, const std::string& domain_name,
             const ORBInitOptions* options, bool first_of_omniorb);
  // Asks the plug-ins for per-ORB states and starts them.
  void start_plugins();
  // Releases everything the ORB holds (after shutdown).
  void teardown();
  // Takes the ORB out of the process's list, tears it down and drops its
  // use of omniORB (the last use destroys omniORB). Once per ORB.
  void end();
  // Whether the calling thread is in an upcall (omniORB's POA current).
  bool in_upcall();
  // Destroys this ORB's POAs below `root` (not duplicated), waiting for
  // their requests to finish when `wait_for_completion`. No lock.
  void destroy_poas(PortableServer::POA_ptr root, bool wait_for_completion);
  // Marks the ORB shut down and wakes run() and waiting shutdowns. Takes
  // m_mutex.
  void finish_shutdown() ZV_EXCLUDES(m_mutex);
  // Joins the thread that a shutdown without waiting started, once it has
  // finished. Takes m_mutex.
  void join_destroyer() ZV_EXCLUDES(m_mutex);
  void report_error(const std::string& text);
  // One more reference unless the count has reached 0 already.
  bool try_duplicate();

  const std::string m_id;
  const std::string m_name;
  std::vector<std::string> m_init_arguments;  // written once by ORB_init
  CORBA::ORB_var m_omni;
  // From setup to teardown.
  ZV_CORBA::CountedPtr<ZV_Config::DomainConfiguration> m_configuration;
  ZV_Logging::EventLog_var m_event_log;
  PortableServer::POA_var m_root_poa;
  bool m_own_root_poa = false;                        // a child POA of ours

  ZV_Mutex m_mutex;  // innermost; guards the fields below but the atomic m_refcount
  std::condition_variable_any m_shut_down_cond;  // m_shut_down is set; waited on with m_mutex
  std::map<std::string, CORBA::Object_var> m_initial_refs ZV_GUARDED_BY(m_mutex);
  std::vector<ZV_ORBPlugIn::PerORBState_var> m_states ZV_GUARDED_BY(m_mutex);
  bool m_shutting_down ZV_GUARDED_BY(m_mutex) = false;
  bool m_shut_down ZV_GUARDED_BY(m_mutex) = false;
  bool m_destroyed ZV_GUARDED_BY(m_mutex) = false;
  CORBA::Long m_live_states ZV_GUARDED_BY(m_mutex) = 0;
  // Destroys the POAs after shutdown(false).
  std::thread m_destroyer ZV_GUARDED_BY(m_mutex);
  std::atomic<int> m_refcount{1};
};

}  // namespace ZV_CORBA

#endif
