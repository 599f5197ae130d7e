// ots-vesk-bench-recovery: the client and the participants of the
// benchmark's recovery row. A process of its own, one per round, because a
// daemon killed under it leaves its ORB hundreds of client connections that
// omniORB only finds closed when it next uses them (or minutes later):
// they go with this process instead of piling up in the driver's.
//
// Command line:
//   --transactions N   decisions to leave in doubt, and live transactions
//                      of the baseline (default 1000)
//   --threads T        client threads (default 100)
//   -ORBxxx VALUE      passed to omniORB
//
// Makes 2N resources for the decisions and 2 (N + T) for the baseline
// (CommitCounters.h), each transaction its own two; prints "ready"; then
// answers each line of standard input with one line:
//   live IOR    at the factory IOR, T transactions to warm up, then N
//               timed, each of two resources, committed:
//               result seconds=S
//   doubt IOR   N such transactions whose participants refuse their commit
//               until the daemon gives up sending it:
//               result seconds=S in_doubt=K prepared=P
//               (K: those whose commit raised HeuristicHazard)
//   answer      from now on the participants take their commits:
//               result answering=1
//   count       about the decisions' participants:
//               result reached=R last=TICKS repeated=D unexpected=U
//               (R: participants that took a commit; TICKS: when the latest
//               took its first, in nanoseconds of CLOCK_MONOTONIC, the
//               driver's steady clock too; D: commits taken beyond the
//               first; U: rollbacks and one-phase commits of both batches)
// At the end of its input it exits 0. On a failure it prints
// "error TEXT" and exits 1. It ends by itself when the driver goes (its
// parent-death signal).
#include <signal.h>
#include <sys/prctl.h>

#include <CosTransactions.hh>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/CommitCounters.h"
#include "bench/ThreadRunner.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ZV_ORB.h"

namespace {

using ZV_BenchDriver::Clock;
using ZV_BenchDriver::CommitCounters;

struct Options {
  long transactions = 1000;
  int threads = 100;
  std::vector<std::string> orb_args;
};

long positive(const char* text) {
  const long n = std::atol(text);
  if (n <= 0) throw std::runtime_error(std::string("not a positive count: ") + text);
  return n;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--transactions" && has_value) {
      o.transactions = positive(argv[++i]);
    } else if (a == "--threads" && has_value) {
      o.threads = static_cast<int>(positive(argv[++i]));
    } else if (a.rfind("-ORB", 0) == 0 && has_value) {
      o.orb_args.push_back(a);
      o.orb_args.push_back(argv[++i]);
    } else {
      throw std::runtime_error("unknown or incomplete option: " + a);
    }
  }
  return o;
}

// Create, register resources `first` and `first` + 1 of `counters`,
// commit(true).
void transaction_of(CosTransactions::TransactionFactory_ptr factory,
                    const CommitCounters& counters, std::size_t first) {
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  for (std::size_t k = first; k < first + 2; ++k) {
    CosTransactions::RecoveryCoordinator_var rc =
        coordinator->register_resource(counters.resource(k));
  }
  CosTransactions::Terminator_var terminator = control->get_terminator();
  terminator->commit(true);
}

class Client {
 public:
  Client(const Options& o, ZV_CORBA::ZV_ORB_ptr orb, PortableServer::POA_ptr poa)
      : m_o(o),
        m_orb(ZV_CORBA::ZV_ORB::_duplicate(orb)),
        m_doubt(poa, 2 * static_cast<std::size_t>(o.transactions)),
        m_live(poa, 2 * static_cast<std::size_t>(o.transactions + o.threads)) {}

  // One command line; its answer.
  std::string answer(const std::string& line) {
    const std::string::size_type space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "live") return live(argument);
    if (command == "doubt") return doubt(argument);
    if (command == "answer") {
      m_doubt.refuse_commits(false);
      return "result answering=1";
    }
    if (command == "count") {
      const CommitCounters::Counts& c = m_doubt.counts();
      return "result reached=" + std::to_string(c.reached.load()) +
             " last=" + std::to_string(c.last_reached.load()) +
             " repeated=" + std::to_string(c.repeated.load()) + " unexpected=" +
             std::to_string(c.unexpected.load() + m_live.counts().unexpected.load());
    }
    throw std::runtime_error("unknown command: " + line);
  }

 private:
  CosTransactions::TransactionFactory_ptr factory(const std::string& ior) {
    CORBA::Object_var obj = m_orb->string_to_object(ior.c_str());
    m_factory = CosTransactions::TransactionFactory::_narrow(obj.in());
    if (CORBA::is_nil(m_factory.in())) throw std::runtime_error("not a factory: " + ior);
    return m_factory.in();
  }

  std::string live(const std::string& ior) {
    CosTransactions::TransactionFactory_ptr f = factory(ior);
    std::atomic<long> next{m_o.transactions};
    const ZV_BenchDriver::ThreadOp commit = [&](int) {
      transaction_of(f, m_live, 2 * static_cast<std::size_t>(next++));
    };
    double seconds = 0;
    ZV_BenchDriver::run_threads(m_o.threads, 0, m_o.threads, commit, seconds);
    next = 0;
    ZV_BenchDriver::run_threads(m_o.threads, 0, m_o.transactions, commit, seconds);
    if (m_live.counts().reached.load() != 2 * (m_o.transactions + m_o.threads)) {
      throw std::runtime_error("a live transaction did not commit every participant");
    }
    return "result seconds=" + std::to_string(seconds);
  }

  std::string doubt(const std::string& ior) {
    CosTransactions::TransactionFactory_ptr f = factory(ior);
    m_doubt.refuse_commits(true);
    std::atomic<long> next{0}, in_doubt{0};
    const ZV_BenchDriver::ThreadOp fill = [&](int) {
      try {
        transaction_of(f, m_doubt, 2 * static_cast<std::size_t>(next++));
      } catch (const CosTransactions::HeuristicHazard&) {
        ++in_doubt;
        return;
      }
      throw std::runtime_error("a transaction whose participants refused their commit committed");
    };
    double seconds = 0;
    ZV_BenchDriver::run_threads(m_o.threads, 0, m_o.transactions, fill, seconds);
    return "result seconds=" + std::to_string(seconds) + " in_doubt=" +
           std::to_string(in_doubt.load()) +
           " prepared=" + std::to_string(m_doubt.counts().prepared.load());
  }

  const Options m_o;
  ZV_CORBA::ZV_ORB_var m_orb;
  CommitCounters m_doubt;
  CommitCounters m_live;
  CosTransactions::TransactionFactory_var m_factory;
};

void run(const Options& o, ZV_CORBA::ZV_ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  Client client(o, orb, root.in());
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    const std::string reply = client.answer(line);
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::string error;
  try {
    const Options o = parse(argc, argv);
    // Every client thread keeps one call open to the daemon at a time, each
    // on a connection of its own.
    std::vector<std::string> args = {argv[0], "-ORBendPoint", "giop:tcp:127.0.0.1:0",
                                     "-ORBverifyObjectExistsAndType", "0",
                                     "-ORBmaxGIOPConnectionPerServer",
                                     std::to_string(o.threads + 8)};
    args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
    std::vector<char*> orb_argv;
    for (std::string& a : args) orb_argv.push_back(a.data());
    orb_argv.push_back(nullptr);
    int orb_argc = static_cast<int>(args.size());
    ZV_CORBA::ZV_ORB_var orb =
        ZV_CORBA::ORB_init(orb_argc, orb_argv.data(), "ots-vesk-bench-recovery");
    try {
      run(o, orb.in());
    } catch (...) {
      orb->destroy();
      throw;
    }
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    error = ZV_CORBA::describe_exception(e);
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::printf("error %s\n", error.c_str());
  std::fflush(stdout);
  return 1;
}
