// ots-vesk-bench-transfer: the service's process of the transfer rows, an
// application whose one ORB runs the transaction service with two-phase
// commit (its decision log in --log, as node --node) and two PostgreSQL
// connection pools in two-phase mode (TransferPools.h), one on each of the
// two transfer databases.
//
// A process of its own because the two-phase ORB keeps its object keys'
// tag key beside its log, and a process can take that key only before any
// of its ORBs has made an object key (the driver's ORBs have made many);
// and because the recovery row kills it and starts it again.
//
// Command line:
//   --db0 CONNINFO --db1 CONNINFO   the two databases (libpq conninfo)
//   --log DIR --node NAME           the decision log's folder and node name
//   --endpoint giop:tcp:127.0.0.1:PORT   a fixed endpoint (the branches'
//                                   references must survive a restart)
//   --pool N                        connections per pool at most (default 40)
//   --serve                         the application server of the daemon's
//                                   row: publishes a ZV_Bench::Transfer in
//                                   a POA with the transaction policy ADAPTS
//   --pause-every NAME:DIR          arms the pause point NAME for every reach
//                                   (platform/base/CrashPoint.h), files in DIR
//   -ORBxxx VALUE                   to the ORB
//
// Prints "ior: IOR" (with --serve: the Transfer object, whose move() joins
// the caller's transaction, imported by the plug-in) and then "ready", and
// serves the commands of RoundCommands.h on standard input: "run THREADS
// SECONDS" runs, on each thread t, begin through Current, TransferPools::move(t),
// commit(true). "stall N" starts N threads at once, thread t making one such
// transfer of row t (with --pause-every branch_before_commit each of them
// stays in its commit, in doubt), and answers "result stalling=N". "quit" or
// the end of the input stops it; exits 0, or 1 on a failure at start with
// the exception on standard error. It ends by itself when the driver goes
// (its parent-death signal).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CosTransactions.hh>
#include <ZV_Bench.hh>
#include <omnithread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/RoundCommands.h"
#include "bench/TransferPools.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/ots/OTSPolicy.h"
#include "platform/orb/ZV_ORB.h"

namespace {

using ZV_BenchDriver::TransferPools;

struct Options {
  std::string db[2];
  std::string log, node, endpoint;
  std::size_t pool = 40;
  bool serve = false;
  std::string pause_every;
  std::vector<std::string> orb_args;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--db0" && has_value) {
      o.db[0] = argv[++i];
    } else if (a == "--db1" && has_value) {
      o.db[1] = argv[++i];
    } else if (a == "--log" && has_value) {
      o.log = argv[++i];
    } else if (a == "--node" && has_value) {
      o.node = argv[++i];
    } else if (a == "--endpoint" && has_value) {
      o.endpoint = argv[++i];
    } else if (a == "--pool" && has_value) {
      const long n = std::atol(argv[++i]);
      if (n <= 0 || n > 5000) throw std::runtime_error("--pool takes 1 to 5000");
      o.pool = static_cast<std::size_t>(n);
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--pause-every" && has_value) {
      o.pause_every = argv[++i];
    } else if (a.rfind("-ORB", 0) == 0 && has_value) {
      o.orb_args.push_back(a);
      o.orb_args.push_back(argv[++i]);
    } else {
      throw std::runtime_error("unknown or incomplete option: " + a);
    }
  }
  if (o.db[0].empty() || o.db[1].empty() || o.log.empty() || o.node.empty() ||
      o.endpoint.empty() || o.endpoint.back() == ':') {
    throw std::runtime_error("--db0, --db1, --log, --node and an --endpoint with a port are required");
  }
  return o;
}

// The application server's object: both UPDATEs in one call.
class TransferImpl : public virtual POA_ZV_Bench::Transfer {
 public:
  explicit TransferImpl(TransferPools& pools) : m_pools(pools) {}
  void move(CORBA::ULong row) override { m_pools.move(static_cast<long>(row)); }

 private:
  TransferPools& m_pools;
};

void run(const Options& o, ZV_CORBA::ZV_ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
  obj = orb->resolve_initial_references("TransactionCurrent");
  CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
  auto pools = std::make_unique<TransferPools>(orb, root.in(), o.db, o.node, o.pool);

  std::string ior;
  if (o.serve) {
    // A POA whose requests take part in the caller's transaction (the
    // transaction policy ADAPTS): its references tell the caller's ORB to
    // send the transaction's context.
    CORBA::PolicyList policies(1);
    policies.length(1);
    CORBA::Any value;
    value <<= ZV_OTS::ADAPTS;
    policies[0] = orb->create_policy(ZV_OTS::OTS_POLICY_TYPE, value);
    PortableServer::POAManager_var root_manager = root->the_POAManager();
    PortableServer::POA_var poa = root->create_POA("transfer", root_manager.in(), policies);
    policies[0]->destroy();
    PortableServer::Servant_var<TransferImpl> servant = new TransferImpl(*pools);
    PortableServer::ObjectId_var id = poa->activate_object(servant.in());
    obj = poa->id_to_reference(id.in());
    CORBA::String_var text = orb->object_to_string(obj.in());
    ior = text.in();
  }
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  if (!ior.empty()) std::printf("ior: %s\n", ior.c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  const ZV_BenchDriver::ThreadOp transfer = [&](int t) {
    current->begin();
    pools->move(t);
    current->commit(true);
  };
  std::vector<std::thread> stalled;
  const auto other = [&](const std::string& line) {
    std::istringstream in(line);
    std::string word;
    long n = 0;
    in >> word >> n;
    if (word != "stall" || n <= 0) return false;
    for (long t = 0; t < n; ++t) {
      stalled.emplace_back([&transfer, t] {
        omni_thread::ensure_self known_to_omniorb;
        try {
          transfer(static_cast<int>(t));
        } catch (const CORBA::Exception& e) {
          std::fprintf(stderr, "ots-vesk-bench-transfer: stalled transfer %ld: %s\n", t,
                       ZV_CORBA::describe_exception(e).c_str());
        }
      });
    }
    std::printf("result stalling=%ld\n", n);
    return true;
  };
  ZV_BenchDriver::serve_rounds(transfer, other);
  if (!stalled.empty()) {
    // Their transactions wait at the pause point and may never end: the
    // driver kills the process instead; a quit gets no orderly end here.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  // Live transactions roll back here; their connections come back to the
  // pools, which close them before the ORB goes.
  orb->shutdown(true);
  pools.reset();
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  try {
    const Options o = parse(argc, argv);
    // Before anything reaches a pause point (the variable is read once).
    if (!o.pause_every.empty()) {
      ::setenv("ZV_OTS_VESK_PAUSE_POINT", (o.pause_every + ":every").c_str(), 1);
    }
    ZV_CORBA::ORBInitOptions init;
    init.default_endpoint = o.endpoint;
    init.overrides.emplace_back("plugins:ots_vesk:two_phase_commit", ZV_Config::Value(true));
    init.overrides.emplace_back("plugins:ots_vesk:log_directory", ZV_Config::Value(o.log));
    init.overrides.emplace_back("plugins:ots_vesk:node_name", ZV_Config::Value(o.node));
    init.overrides.emplace_back("plugins:ots_vesk:max_transactions",
                                ZV_Config::Value(std::int64_t(0)));
    std::vector<std::string> args = {argv[0]};
    args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
    std::vector<char*> orb_argv;
    for (std::string& a : args) orb_argv.push_back(a.data());
    orb_argv.push_back(nullptr);
    int orb_argc = static_cast<int>(args.size());
    ZV_CORBA::ZV_ORB_var orb =
        ZV_CORBA::ORB_init(orb_argc, orb_argv.data(), "ots-vesk-bench-transfer", &init);
    try {
      run(o, orb.in());
    } catch (...) {
      orb->destroy();
      throw;
    }
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-transfer: %s\n", ZV_CORBA::describe_exception(e).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-transfer: %s\n", e.what());
  }
  return 1;
}
