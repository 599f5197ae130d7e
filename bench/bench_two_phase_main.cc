// ots-vesk-bench-2pc: the process of the benchmark's two-phase rows, an
// application whose one ORB runs the transaction service with two-phase
// commit, a decision log and in-process resources.
//
// A process of its own because the two-phase ORB keeps its object keys'
// tag key beside its log, and a process can take that key only before any
// of its ORBs has made an object key (the driver's ORBs have made many).
//
// Command line:
//   --log DIR          the decision log's folder (made if missing)
//   --seconds S        length of one side of one round (default 1)
//   --rounds N         alternating rounds (default 3)
//   --warmup N         transactions of each kind first (default 20)
//
//   --threads LIST     thread counts of the forced-write rows (default 1,8,32)
//
// For 2 and then 4 resources, measures create(0), register the resources
// and one synchronization, commit(true) against the same transaction with
// one resource (which completes in one phase and writes nothing), and
// prints one line each:
//   result resources=N rate=TX_PER_S baseline=TX_PER_S ratio=R lo=L hi=H
// Then, for each thread count T, commits two-resource transactions on T
// threads for --seconds and counts the decision log's forced writes (the
// service's own count, ZV_OTS_Vesk_Watch::metrics) per transaction:
//   result forced threads=T tx=N writes=W rate=TX_PER_S
// and the same for transactions that must write nothing, one thread each:
//   result nothing kind=one_phase|read_only|rolled_back tx=N writes=W
// then exits 0. Exits 1 on any failure, with the exception on standard
// error. It ends by itself when the driver goes (its parent-death signal).
#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>

#include <CosTransactions.hh>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchParticipants.h"
#include "bench/ThreadRunner.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ZV_ORB.h"
#include "plugin/Watch.h"

namespace {

using ZV_BenchDriver::BenchResource;
using ZV_BenchDriver::BenchSynchronization;

struct Options {
  std::string log;
  double seconds = 1.0;
  int rounds = 3;
  int warmup = 20;
  std::vector<int> threads{1, 8, 32};
};

// A resource that changed nothing: it votes read-only.
class ReadOnlyResource : public virtual POA_CosTransactions::Resource {
 public:
  CosTransactions::Vote prepare() override { return CosTransactions::VoteReadOnly; }
  void rollback() override {}
  void commit() override {}
  void commit_one_phase() override {}
  void forget() override {}
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--log" && has_value) {
      o.log = argv[++i];
    } else if (a == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
      if (!(o.seconds > 0)) throw std::runtime_error("--seconds needs a positive number");
    } else if (a == "--rounds" && has_value) {
      o.rounds = std::atoi(argv[++i]);
      if (o.rounds <= 0) throw std::runtime_error("--rounds needs a positive number");
    } else if (a == "--warmup" && has_value) {
      o.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--threads" && has_value) {
      o.threads.clear();
      for (const char* p = argv[++i]; *p;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n <= 0 || n > 1024) throw std::runtime_error("--threads: a list like 1,8,32");
        o.threads.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      throw std::runtime_error("unknown or incomplete option: " + a);
    }
  }
  if (o.log.empty()) throw std::runtime_error("--log is required");
  return o;
}

// A transaction of `resources` (colocated, each voting to commit) and one
// synchronization, committed.
void transaction_of(CosTransactions::TransactionFactory_ptr factory,
                    const std::vector<CosTransactions::Resource_var>& resources,
                    CosTransactions::Synchronization_ptr sync) {
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  for (const CosTransactions::Resource_var& r : resources) {
    CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(r.in());
  }
  coordinator->register_synchronization(sync);
  CosTransactions::Terminator_var terminator = control->get_terminator();
  terminator->commit(true);
}

// The decision log's forced writes so far, as the service counts them.
std::uint64_t forced_writes(ZV_CORBA::ZV_ORB_ptr orb) {
  const std::optional<ZV_OTS_Vesk_Watch::Metrics> m = ZV_OTS_Vesk_Watch::metrics(orb);
  if (!m || !m->two_phase.on) throw std::runtime_error("the service shows no two-phase figures");
  return m->two_phase.forced_writes;
}

// Forced writes while `op` runs on `threads` threads for `seconds`; `tx`
// gets the transactions. Starts after the appended records still waiting
// have had their flush (the log's flush interval is 100 ms).
std::uint64_t writes_during(ZV_CORBA::ZV_ORB_ptr orb, int threads, double seconds,
                            const ZV_BenchDriver::ThreadOp& op, long& tx, double& elapsed) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const std::uint64_t before = forced_writes(orb);
  tx = ZV_BenchDriver::run_threads(threads, seconds, 0, op, elapsed);
  // The last transactions' end records go with the next flush: counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return forced_writes(orb) - before;
}

// The reference of `servant`, activated in `poa`; the POA keeps the servant.
CORBA::Object_ptr activate(PortableServer::POA_ptr poa, PortableServer::Servant servant) {
  PortableServer::ObjectId_var id = poa->activate_object(servant);
  return poa->id_to_reference(id.in());
}

void run(const Options& o, ZV_CORBA::ZV_ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  obj = orb->resolve_initial_references("TransactionFactory");
  CosTransactions::TransactionFactory_var factory =
      CosTransactions::TransactionFactory::_narrow(obj.in());

  std::vector<CosTransactions::Resource_var> four;
  for (int i = 0; i < 4; ++i) {
    PortableServer::Servant_var<BenchResource> servant = new BenchResource;
    obj = activate(root.in(), servant.in());
    four.push_back(CosTransactions::Resource::_narrow(obj.in()));
  }
  PortableServer::Servant_var<BenchSynchronization> sync_servant = new BenchSynchronization;
  obj = activate(root.in(), sync_servant.in());
  CosTransactions::Synchronization_var sync = CosTransactions::Synchronization::_narrow(obj.in());

  const std::vector<CosTransactions::Resource_var> one(four.begin(), four.begin() + 1);
  const std::vector<CosTransactions::Resource_var> two(four.begin(), four.begin() + 2);
  const ZV_BenchDriver::ThreadOp one_phase = [&](int) {
    transaction_of(factory.in(), one, sync.in());
  };
  for (int n : {2, 4}) {
    const std::vector<CosTransactions::Resource_var>& resources = n == 2 ? two : four;
    const ZV_BenchDriver::ThreadOp op = [&](int) {
      transaction_of(factory.in(), resources, sync.in());
    };
    for (int i = 0; i < o.warmup; ++i) {
      op(0);
      one_phase(0);
    }
    const ZV_BenchDriver::RateResult r =
        ZV_BenchDriver::measure_rates(1, o.seconds, o.rounds, op, one_phase);
    std::printf("result resources=%d rate=%.1f baseline=%.1f ratio=%.4f lo=%.4f hi=%.4f\n", n,
                r.rate, r.baseline_rate, r.ratio, r.lo, r.hi);
    std::fflush(stdout);
  }

  // Forced writes per committed two-phase transaction, by thread count.
  const ZV_BenchDriver::ThreadOp two_resources = [&](int) {
    transaction_of(factory.in(), two, sync.in());
  };
  for (int threads : o.threads) {
    long tx = 0;
    double elapsed = 0;
    const std::uint64_t writes = writes_during(orb, threads, o.seconds, two_resources, tx, elapsed);
    std::printf("result forced threads=%d tx=%ld writes=%llu rate=%.1f\n", threads, tx,
                static_cast<unsigned long long>(writes), tx / elapsed);
    std::fflush(stdout);
  }

  // Transactions that must write nothing.
  std::vector<CosTransactions::Resource_var> read_only;
  for (int i = 0; i < 2; ++i) {
    PortableServer::Servant_var<ReadOnlyResource> servant = new ReadOnlyResource;
    obj = activate(root.in(), servant.in());
    read_only.push_back(CosTransactions::Resource::_narrow(obj.in()));
  }
  const ZV_BenchDriver::ThreadOp rolled_back = [&](int) {
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Coordinator_var coordinator = control->get_coordinator();
    for (const CosTransactions::Resource_var& r : two) {
      CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(r.in());
    }
    CosTransactions::Terminator_var terminator = control->get_terminator();
    terminator->rollback();
  };
  const struct {
    const char* kind;
    ZV_BenchDriver::ThreadOp op;
  } nothing[] = {
      {"one_phase", one_phase},
      {"read_only", [&](int) { transaction_of(factory.in(), read_only, sync.in()); }},
      {"rolled_back", rolled_back},
  };
  for (const auto& n : nothing) {
    long tx = 0;
    double elapsed = 0;
    const std::uint64_t writes = writes_during(orb, 1, std::min(o.seconds, 0.5), n.op, tx, elapsed);
    std::printf("result nothing kind=%s tx=%ld writes=%llu\n", n.kind, tx,
                static_cast<unsigned long long>(writes));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  try {
    const Options o = parse(argc, argv);
    ZV_CORBA::ORBInitOptions init;
    init.overrides.emplace_back("plugins:ots_vesk:two_phase_commit", ZV_Config::Value(true));
    init.overrides.emplace_back("plugins:ots_vesk:log_directory", ZV_Config::Value(o.log));
    init.overrides.emplace_back("plugins:ots_vesk:node_name",
                                ZV_Config::Value("bench-2pc-" + std::to_string(::getpid())));
    init.overrides.emplace_back("plugins:ots_vesk:max_transactions",
                                ZV_Config::Value(std::int64_t(0)));
    std::string program = argv[0];
    char* orb_argv[] = {program.data(), nullptr};
    int orb_argc = 1;
    ZV_CORBA::ZV_ORB_var orb =
        ZV_CORBA::ORB_init(orb_argc, orb_argv, "ots-vesk-bench-2pc", &init);
    try {
      run(o, orb.in());
    } catch (...) {
      orb->destroy();
      throw;
    }
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-2pc: %s\n", ZV_CORBA::describe_exception(e).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-2pc: %s\n", e.what());
  }
  return 1;
}
