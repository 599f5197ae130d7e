#include "server/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <omniORB4/Naming.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/StopSignals.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/config/DomainConfiguration.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/TlsLoader.h"
#include "platform/orb/ZV_ORB.h"
#include "http/HttpAddress.h"
#include "plugin/Watch.h"
#include "server/ConnectionBound.h"
#include "server/FactoryForwarder.h"
#include "server/IorAddresses.h"
#include "server/OpenFileLimit.h"

namespace ZV_Server {

namespace {

const char* const kCorbalocKey = "TransactionFactory";

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits for SIGINT and SIGTERM on a thread of its own: the first asks for a
// graceful stop, the second ends the process at once. Never destroyed.
class SignalWatcher {
 public:
  SignalWatcher() : m_thread([this] { watch(); }) { m_thread.detach(); }

  void wait_for_stop() ZV_EXCLUDES(m_mutex) {
    ZV_MutexUniqueLock lock(m_mutex);
    m_cond.wait(lock, [this]() ZV_REQUIRES(m_mutex) { return m_stop; });
  }

 private:
  void watch() ZV_EXCLUDES(m_mutex) {
    for (int signals = 0;;) {
      ZV_StopSignals::wait();
      if (++signals > 1) _exit(EXIT_INTERRUPTED);
      {
        ZV_MutexLock lock(m_mutex);
        m_stop = true;
      }
      m_cond.notify_all();
    }
  }

  ZV_Mutex m_mutex;  // innermost; guards m_stop
  std::condition_variable_any m_cond;  // m_stop is set; waited on with m_mutex
  bool m_stop ZV_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

// The host and port of a giop:tcp: or giop:ssl: endpoint; false for
// another kind or a form without a port.
bool split_endpoint(const std::string& ep, std::string& host, std::string& port) {
  std::string rest;
  for (const char* prefix : {"giop:tcp:", "giop:ssl:"}) {
    if (ep.rfind(prefix, 0) == 0) rest = ep.substr(std::strlen(prefix));
  }
  if (rest.empty()) return false;
  if (rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    return true;
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  return true;
}

// Whether `ep` makes the service listen in plain TCP where another host can
// reach it (an empty host is every interface).
bool plain_beyond_loopback(const std::string& ep) {
  if (ep.rfind("giop:tcp:", 0) != 0) return false;
  std::string host, port;
  if (!split_endpoint(ep, host, port)) return true;
  if (host == "localhost" || host == "::1") return false;
  in_addr v4{};
  return !(inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

// A TCP endpoint with a fixed port that cannot be bound is reported before
// omniORB tries (omniORB's own report does not name it).
void check_endpoint(const std::string& ep) {
  std::string host, port;
  if (!split_endpoint(ep, host, port)) return;
  if (port.empty() || port == "0") return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw StartupError("cannot listen on " + ep + ": " + gai_strerror(rc));
  }
  std::string error;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
      close(fd);
      freeaddrinfo(found);
      return;
    }
    error = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  throw StartupError("cannot listen on " + ep + ": " + (error.empty() ? "no address" : error));
}

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so that readers never see a partial file.
void write_file_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw StartupError("cannot write IOR file " + path + ": " + std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0 && ok) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  const int saved = errno;
  ok = ok && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(ok ? errno : saved);
    unlink(tmp.c_str());
    throw StartupError("cannot write IOR file " + path + ": " + why);
  }
}

// Where the factory is bound in a naming service, to take it out again at
// shut-down.
struct NamingBinding {
  CosNaming::NamingContextExt_var root;
  CosNaming::Name_var name;
};

StartupError no_naming_service(const std::string& name) {
  return StartupError("--naming " + name +
                      ": no naming service given (use -ORBInitRef NameService=corbaname::HOST:PORT)");
}

NamingBinding bind_in_naming_service(CORBA::ORB_ptr orb, const std::string& name,
                                     CORBA::Object_ptr factory) {
  try {
    CORBA::Object_var obj = orb->resolve_initial_references("NameService");
    // A naming service that does not answer must not hang the start-up.
    omniORB::setClientCallTimeout(obj.in(), 10000);
    CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(obj.in());
    if (CORBA::is_nil(root.in())) throw StartupError("NameService is not a naming context");
    CosNaming::Name_var full = root->to_name(name.c_str());
    // Make the parent contexts of a compound name as needed.
    CosNaming::Name prefix;
    for (CORBA::ULong i = 0; i + 1 < full->length(); ++i) {
      prefix.length(i + 1);
      prefix[i] = full[i];
      try {
        CosNaming::NamingContext_var ignored = root->bind_new_context(prefix);
      } catch (const CosNaming::NamingContext::AlreadyBound&) {
      }
    }
    root->rebind(full.in(), factory);
    return NamingBinding{root._retn(), full._retn()};
  } catch (const StartupError&) {
    throw;
  } catch (const CORBA::ORB::InvalidName&) {
    throw no_naming_service(name);
  } catch (const CORBA::NO_RESOURCES&) {
    // What omniORB raises for an initial reference nobody configured.
    throw no_naming_service(name);
  } catch (const CORBA::Exception& e) {
    throw StartupError("cannot bind " + name + " in the naming service: " +
                       ZV_CORBA::describe_exception(e));
  }
}

// Unbinds the name if it still names this service's factory (another
// service may have taken it since).
void unbind(NamingBinding& binding, CORBA::Object_ptr factory) {
  if (CORBA::is_nil(binding.root.in())) return;
  try {
    CORBA::Object_var bound = binding.root->resolve(binding.name.in());
    if (bound->_is_equivalent(factory)) binding.root->unbind(binding.name.in());
  } catch (const CORBA::Exception&) {
  }
}

std::string factory_name(ZV_CORBA::ZV_ORB_ptr orb) {
  CORBA::String_var name;
  if (orb->configuration() &&
      orb->configuration()->get_string("plugins:ots_vesk:transaction_factory_name", name.out())) {
    return name.in();
  }
  return "TransactionFactory";
}

// An omniORB option and the value the daemon gives it unless the command
// line names the option itself.
struct OrbDefault {
  const char* option;
  const char* value;
};

const OrbDefault kOrbDefaults[] = {
    // Participants are called once or twice each: a LocateRequest before
    // the first call would double the round trips of every commit.
    {"-ORBverifyObjectExistsAndType", "0"},
    // One call per connection, and omniORB's 5 connections to a process:
    // five calls that hang in one participant process would hold up every
    // other call to that process (and its throughput) until one of them
    // times out. 64 hanging calls to one process leave the others alone.
    {"-ORBmaxGIOPConnectionPerServer", "64"},
    // The largest message of the service is a recreate (or a reply) with
    // a context of at most 64 KiB (its read refuses larger ones), beside
    // which headers, a service context of the same bound and a few object
    // references are small: 256 KiB has room for two contexts and more.
    // omniORB's 2 MiB would let each cut or garbage request cost that much.
    {"-ORBgiopMaxMsgSize", "262144"},
    // Idle incoming connections go after 30 s instead of 180, counted to
    // the second, so the connection bound closes the longest idle one.
    {"-ORBinConScanPeriod", "30"},
    {"-ORBscanGranularity", "1"},
    // A request whose arguments do not arrive (or whose reply is not read)
    // within 10 s loses its connection instead of holding it, and a place
    // under the bound, for ever.
    {"-ORBserverCallTimeOutPeriod", "10000"},
};

// Reserved below the open-file limit for what is not an incoming
// connection: the daemon's files, listening sockets, and calls out.
constexpr std::uint64_t kReservedFiles = 64;

// The bound on incoming connections for `options` under the open-file
// limit `open_files`.
unsigned connection_bound(const ServerOptions& options, std::uint64_t open_files) {
  if (options.max_connections == 0) {
    return static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(kDefaultMaxConnections, open_files / 2)));
  }
  if (open_files < kReservedFiles || options.max_connections > open_files - kReservedFiles) {
    throw StartupError("--max-connections " + std::to_string(options.max_connections) +
                       ": above the open-file limit " + std::to_string(open_files) + " less " +
                       std::to_string(kReservedFiles) +
                       " for the daemon's files and calls out");
  }
  return options.max_connections;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_server(const ServerOptions& options, const char* program) {
  // Lives until the process ends: its thread keeps waiting for a second
  // signal while the shut-down runs and main returns.
  SignalWatcher& signals = *new SignalWatcher();
  ZV_CORBA::ZV_ORB_var orb;
  std::string ior_file_written;
  NamingBinding binding;
  CosTransactions::TransactionFactory_var factory;
  // A start that fails leaves nothing behind: no IOR file, no name bound.
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "ots-vesk-server: %s\n", why.c_str());
    if (!ior_file_written.empty()) unlink(ior_file_written.c_str());
    unbind(binding, factory.in());
    if (!CORBA::is_nil(orb.in())) orb->destroy();
    return EXIT_STARTUP_FAILURE;
  };
  try {
    const unsigned max_connections = connection_bound(options, OpenFileLimit::raise_to_hard());
    const bool tls = !options.tls.cert_file.empty();
    // Endpoints given to omniORB directly count as --endpoint ones.
    std::vector<std::pair<std::string, std::string>> listening;
    for (const std::string& ep : options.endpoints) listening.emplace_back("--endpoint", ep);
    for (std::size_t i = 0; i + 1 < options.orb_arguments.size(); i += 2) {
      if (options.orb_arguments[i] == "-ORBendPoint") {
        listening.emplace_back("-ORBendPoint", options.orb_arguments[i + 1]);
      }
    }
    for (const auto& [option, ep] : listening) {
      // Plain text beyond this host lets anyone on the network read and
      // drive transactions: only on request.
      if (!options.allow_insecure && plain_beyond_loopback(ep)) {
        throw StartupError(option + " " + ep +
                           (tls ? ": plain TCP beyond loopback next to TLS; use giop:ssl, or "
                                  "--allow-insecure to allow it"
                                : ": plain TCP beyond loopback; use TLS (--tls-cert, --tls-key, "
                                  "--tls-ca), or --allow-insecure to allow it"));
      }
    }
    for (const std::string& ep : options.endpoints) check_endpoint(ep);
    if (!options.http.empty() && !options.allow_insecure &&
        !ZV_OTS_Vesk_HttpAddress::parse(options.http).is_loopback()) {
      // Plain HTTP shows every transaction to whoever can connect.
      throw StartupError("--http " + options.http +
                         ": plain HTTP beyond loopback; use --allow-insecure to allow it");
    }
    if (tls) {
      // Checked here, so that a bad file is one line of ours rather than
      // omniORB's trace of OpenSSL's errors.
      try {
        ZV_CORBA::TlsLoader::install(options.tls);
      } catch (const ZV_CORBA::TlsError& e) {
        throw StartupError(e.what());
      }
    }

    std::vector<std::string> args{program};
    for (const std::string& ep : options.endpoints) {
      args.emplace_back("-ORBendPoint");
      args.push_back(ep);
    }
    for (const std::string& a : options.orb_arguments) args.push_back(a);
    // omniORB's own settings the daemon changes, each unless the command
    // line gives it.
    for (const OrbDefault& d : kOrbDefaults) {
      bool given = false;
      for (std::size_t i = 0; i < options.orb_arguments.size(); i += 2) {
        given = given || options.orb_arguments[i] == d.option;
      }
      if (!given) {
        args.emplace_back(d.option);
        args.emplace_back(d.value);
      }
    }
    if (!options.orb_name.empty()) {
      args.emplace_back("-ORBname");
      args.push_back(options.orb_name);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    ZV_CORBA::ORBInitOptions init;
    init.report_errors = false;  // reported below, on one line
    init.config_file = options.config_file;
    // Without --event-log the domain file's sinks (or stderr) stay.
    if (!options.event_sinks.empty()) {
      init.overrides.emplace_back("event_log:sink", ZV_Config::StringList(options.event_sinks));
    }
    for (const auto& [subsystem, levels] : options.event_filters) {
      init.overrides.emplace_back("event_log:filters:" + subsystem, levels);
    }
    for (const auto& [key, value] : options.settings) init.overrides.emplace_back(key, value);
    if (!options.http.empty()) {
      init.overrides.emplace_back("plugins:ots_vesk:http_endpoint", options.http);
      init.overrides.emplace_back("plugins:ots_vesk:http_allow_insecure", options.allow_insecure);
    }
    if (options.two_phase) {
      init.overrides.emplace_back("plugins:ots_vesk:two_phase_commit", true);
      init.overrides.emplace_back("plugins:ots_vesk:log_directory", options.log_directory);
      init.overrides.emplace_back("plugins:ots_vesk:node_name", options.node_name);
    }

    try {
      orb = ZV_CORBA::ORB_init(argc, argv.data(), "ots-vesk-server", &init);
    } catch (const CORBA::INITIALIZE& e) {
      const std::string& why = ZV_CORBA::ORB_init_error();
      throw StartupError(why.empty() ? "cannot start: " + ZV_CORBA::describe_exception(e) : why);
    } catch (const std::runtime_error& e) {
      // A plug-in that cannot start (a decision log that cannot be opened)
      // says why in one line.
      throw StartupError(std::string("cannot start: ") + e.what());
    }
    ConnectionBound::install(max_connections);

    const std::string name = factory_name(orb.in());
    factory = ZV_CORBA::initial_reference<CosTransactions::TransactionFactory>(orb.in(),
                                                                             name.c_str());
    if (CORBA::is_nil(factory.in())) {
      throw StartupError("the transaction service plug-in did not publish " + name);
    }

    CORBA::Object_var ins_obj = orb->resolve_initial_references("omniINSPOA");
    PortableServer::POA_var ins = PortableServer::POA::_narrow(ins_obj.in());
    PortableServer::ObjectId_var key = PortableServer::string_to_ObjectId(kCorbalocKey);
    PortableServer::Servant_var<FactoryForwarder> forwarder = new FactoryForwarder(factory.in());
    ins->activate_object_with_id(key.in(), forwarder.in());
    PortableServer::POAManager_var ins_manager = ins->the_POAManager();
    ins_manager->activate();

    if (!options.naming_name.empty()) {
      binding = bind_in_naming_service(orb.in(), options.naming_name, factory.in());
    }

    std::string http;
    if (!options.http.empty()) {
      std::string why;
      http = ZV_OTS_Vesk_Watch::http_address(orb.in(), &why);
      if (http.empty()) throw StartupError(why.empty() ? "--http " + options.http + ": not started" : why);
    }

    CORBA::String_var ior = orb->object_to_string(factory.in());
    if (!options.ior_file.empty()) {
      write_file_atomically(options.ior_file, std::string(ior.in()) + "\n");
      ior_file_written = options.ior_file;
    }

    // TLS first: the factory line names the secure address when there is one.
    std::vector<TcpAddress> addresses = tls_addresses(factory.in());
    for (const TcpAddress& a : iiop_addresses(factory.in())) addresses.push_back(a);
    say("ready");
    for (const TcpAddress& a : addresses) say("endpoint: " + endpoint_text(a));
    for (const std::string& ep : options.endpoints) {
      if (ep.rfind("giop:tcp:", 0) != 0 && ep.rfind("giop:ssl:", 0) != 0) say("endpoint: " + ep);
    }
    say("factory: " + (addresses.empty() ? std::string(ior.in())
                                         : corbaloc_text(addresses.front(), kCorbalocKey)));
    if (!options.http.empty()) say("http: http://" + http + "/");
    say("ior: " + std::string(ior.in()));
  } catch (const StartupError& e) {
    return fail(e.what());
  } catch (const CORBA::Exception& e) {
    return fail("start-up failed: " + ZV_CORBA::describe_exception(e));
  }

  signals.wait_for_stop();
  if (!ior_file_written.empty()) unlink(ior_file_written.c_str());
  unbind(binding, factory.in());
  orb->shutdown(true);
  orb->destroy();
  return EXIT_OK;
}

}  // namespace ZV_Server
