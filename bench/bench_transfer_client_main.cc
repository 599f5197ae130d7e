// ots-vesk-bench-transfer-client: the client of the transfer rows' daemon
// side, a process without the transaction service, as an application that
// uses the daemon is. Its transactions begin through Current at the daemon
// (-ORBInitRef TransactionFactory=IOR of the daemon), make one call to the
// application server's ZV_Bench::Transfer (ots-vesk-bench-transfer
// --serve, which imports the transaction and does both UPDATEs in it), and
// commit at the daemon.
//
// Command line:
//   --target IOR     the application server's Transfer object
//   -ORBxxx VALUE    to the ORB (the daemon's factory among them)
//
// Prints "ready" and serves the commands of RoundCommands.h on standard
// input: "run THREADS SECONDS" runs, on each thread t, begin, move(t),
// commit(true). "quit" or the end of the input stops it: exit 0; 1 on a
// failure at start, with the exception on standard error. It ends by
// itself when the driver goes (its parent-death signal).
#include <signal.h>
#include <sys/prctl.h>

#include <CosTransactions.hh>
#include <ZV_Bench.hh>
#include <ZV_OTS_Current.hh>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/RoundCommands.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ZV_ORB.h"

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  try {
    std::string target;
    std::vector<std::string> args = {argv[0]};
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const bool has_value = i + 1 < argc;
      if (a == "--target" && has_value) {
        target = argv[++i];
      } else if (a.rfind("-ORB", 0) == 0 && has_value) {
        args.push_back(a);
        args.push_back(argv[++i]);
      } else {
        throw std::runtime_error("unknown or incomplete option: " + a);
      }
    }
    if (target.empty()) throw std::runtime_error("--target is required");
    std::vector<char*> orb_argv;
    for (std::string& a : args) orb_argv.push_back(a.data());
    orb_argv.push_back(nullptr);
    int orb_argc = static_cast<int>(args.size());
    ZV_CORBA::ZV_ORB_var orb =
        ZV_CORBA::ORB_init(orb_argc, orb_argv.data(), "ots-vesk-bench-transfer-client");
    CORBA::Object_var obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
    obj = orb->string_to_object(target.c_str());
    ZV_Bench::Transfer_var transfer = ZV_Bench::Transfer::_narrow(obj.in());
    std::printf("ready\n");
    std::fflush(stdout);
    ZV_BenchDriver::serve_rounds([&](int t) {
      current->begin();
      transfer->move(static_cast<CORBA::ULong>(t));
      current->commit(true);
    });
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-transfer-client: %s\n",
                 ZV_CORBA::describe_exception(e).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-transfer-client: %s\n", e.what());
  }
  return 1;
}
