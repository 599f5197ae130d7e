// ots-vesk-bench-service: the service process of the benchmark.
//
// One application ORB with the transaction service plug-in linked in (the
// library registers the plug-in when it is loaded), set up as the daemon
// sets up its own, plus one ZV_Bench::Service object in the same ORB: the
// baseline's round trips then reach the same process, through the same ORB
// and the same connections, as the transaction's.
//
// Command line:
//   --set KEY=VALUE    a configuration override (repeatable)
//   --max-seconds N    end by itself after N seconds (default 900)
//   -ORBxxx VALUE      passed to omniORB
//   --tls-cert FILE --tls-key FILE --tls-ca FILE
//                      TLS credentials, as the daemon's: listen on giop:ssl
//                      only (libzv_tls.so loaded)
// Listens on giop:tcp:127.0.0.1 (a free port), or giop:ssl:127.0.0.1 with TLS. When ready it prints on
// standard output:
//   ready
//   factory: IOR:...    the TransactionFactory of the plug-in
//   service: IOR:...    the ZV_Bench::Service object
// It ends on SIGINT or SIGTERM, when its time is up, or when the process
// that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <CosTransactions.hh>
#include <ZV_Bench.hh>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/StopSignals.h"
#include "platform/config/Value.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/TlsLoader.h"
#include "platform/orb/ZV_ORB.h"

namespace {

class BenchService : public virtual POA_ZV_Bench::Service {
 public:
  // `reference` is what get_reference and swap_reference return: an object
  // of this process in the transaction service's POA (its factory).
  explicit BenchService(CORBA::Object_ptr reference)
      : m_reference(CORBA::Object::_duplicate(reference)) {}

  void ping() override {}

  CORBA::Object_ptr get_reference() override { return CORBA::Object::_duplicate(m_reference.in()); }
  CORBA::Object_ptr swap_reference(CORBA::Object_ptr) override {
    return CORBA::Object::_duplicate(m_reference.in());
  }
  void put_reference(CORBA::Object_ptr) override {}

  void set_callback(ZV_Bench::Pinger_ptr target) override {
    if (CORBA::is_nil(target)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target = ZV_Bench::Pinger::_duplicate(target);
  }

  void ping_back(CORBA::ULong count) override {
    ZV_Bench::Pinger_var target;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      target = ZV_Bench::Pinger::_duplicate(m_target.in());
    }
    if (CORBA::is_nil(target.in())) throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
    for (CORBA::ULong i = 0; i < count; ++i) target->ping();
  }

 private:
  const CORBA::Object_var m_reference;
  std::mutex m_mutex;
  ZV_Bench::Pinger_var m_target;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "ots-vesk-bench-service: %s\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the wait below sees them.
  ZV_StopSignals::block();
  // The driver kills this process by its pid on every way out it controls;
  // this covers the others (the driver killed outright).
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  ZV_CORBA::ORBInitOptions init;
  long max_seconds = 900;
  std::vector<std::string> args{argv[0], "-ORBendPoint", "giop:tcp:127.0.0.1:0",
                                // Participants are called once or twice each: no
                                // LocateRequest before the first call.
                                "-ORBverifyObjectExistsAndType", "0"};
  try {
    const ZV_CORBA::TlsFiles tls = ZV_CORBA::take_tls_arguments(argc, argv);
    if (tls.any()) {
      ZV_CORBA::TlsLoader::install(tls);
      args[2] = "giop:ssl:127.0.0.1:0";
    }
  } catch (const ZV_CORBA::TlsError& e) {
    usage(e.what());
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--set" || a == "--max-seconds") {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      const std::string v = argv[++i];
      if (a == "--max-seconds") {
        max_seconds = std::strtol(v.c_str(), nullptr, 10);
        continue;
      }
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) usage("--set needs KEY=VALUE");
      init.overrides.emplace_back(v.substr(0, eq), ZV_Config::parse_value(v.substr(eq + 1)));
    } else if (a.rfind("-ORB", 0) == 0) {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      args.push_back(a);
      args.push_back(argv[++i]);
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  std::vector<char*> orb_argv;
  for (std::string& a : args) orb_argv.push_back(a.data());
  orb_argv.push_back(nullptr);
  int orb_argc = static_cast<int>(args.size());

  ZV_CORBA::ZV_ORB_var orb;
  try {
    orb = ZV_CORBA::ORB_init(orb_argc, orb_argv.data(), "ots-vesk-bench-service", &init);
    CORBA::Object_var obj = orb->resolve_initial_references("TransactionFactory");
    CosTransactions::TransactionFactory_var factory =
        CosTransactions::TransactionFactory::_narrow(obj.in());
    if (CORBA::is_nil(factory.in())) {
      std::fprintf(stderr, "ots-vesk-bench-service: no TransactionFactory\n");
      orb->destroy();
      return 1;
    }
    obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    PortableServer::Servant_var<BenchService> service = new BenchService(factory.in());
    PortableServer::ObjectId_var id = root->activate_object(service.in());
    CORBA::Object_var service_ref = root->id_to_reference(id.in());
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();

    CORBA::String_var factory_ior = orb->object_to_string(factory.in());
    CORBA::String_var service_ior = orb->object_to_string(service_ref.in());
    say("ready");
    say(std::string("factory: ") + factory_ior.in());
    say(std::string("service: ") + service_ior.in());
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-service: start-up failed: %s\n",
                 ZV_CORBA::describe_exception(e).c_str());
    if (!CORBA::is_nil(orb.in())) orb->destroy();
    return 1;
  }

  const int sig = ZV_StopSignals::wait_for(std::chrono::seconds(max_seconds > 0 ? max_seconds : 1));
  if (sig == 0) std::fprintf(stderr, "ots-vesk-bench-service: time is up, ending\n");
  orb->shutdown(true);
  orb->destroy();
  return 0;
}
