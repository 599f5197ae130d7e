// ots-vesk-bench-current: the client of the benchmark's Current row, a
// process without the transaction service, as an application that begins
// its transactions through Current at a daemon is.
//
// Command line:
//   --target IOR       a Pinger in a server with the service, which joins the
//                      transactions of its requests
//   --rounds N         alternating rounds (default 10)
//   --iterations N     operations per round and side (default 200)
//   --warmup N         operations of each side first (default 50)
//   --chunk N          operations in a row before switching sides (default 10)
//   --count N          only count: N transactions, no timing
//   -ORBxxx VALUE      passed to omniORB; the driver gives
//                      -ORBInitRef TransactionFactory=IOR of the daemon
//
// Measures begin + one ping() + commit(true) through Current against the
// same ping() without a transaction, and counts the requests this process
// sends per transaction besides the ping itself. Prints one line and exits 0:
//   result tx_us=T plain_us=P lo=L hi=H requests=R
// (--count prints only "result requests=R"). Exits 1 on any failure, with
// the exception on standard error. It ends by itself when the driver goes
// (its parent-death signal).
#include <signal.h>
#include <sys/prctl.h>

#include <ZV_Bench.hh>
#include <ZV_OTS_Current.hh>
#include <omniORB4/omniInterceptors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ZV_ORB.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<unsigned long> g_requests{0};

CORBA::Boolean count_request(omni::omniInterceptors::clientSendRequest_T::info_T&) {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  return true;
}

struct Options {
  std::string target;
  int rounds = 10;
  int iterations = 200;
  int warmup = 50;
  int chunk = 10;
  int count = 0;
  std::vector<std::string> orb_args;
};

int number(const char* text) {
  const int n = std::atoi(text);
  if (n <= 0) throw std::runtime_error(std::string("not a positive number: ") + text);
  return n;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--target" && has_value) {
      o.target = argv[++i];
    } else if (a == "--rounds" && has_value) {
      o.rounds = number(argv[++i]);
    } else if (a == "--iterations" && has_value) {
      o.iterations = number(argv[++i]);
    } else if (a == "--warmup" && has_value) {
      o.warmup = number(argv[++i]);
    } else if (a == "--chunk" && has_value) {
      o.chunk = number(argv[++i]);
    } else if (a == "--count" && has_value) {
      o.count = number(argv[++i]);
    } else if (a.rfind("-ORB", 0) == 0 && has_value) {
      o.orb_args.push_back(a);
      o.orb_args.push_back(argv[++i]);
    } else {
      throw std::runtime_error("unknown or incomplete option: " + a);
    }
  }
  if (o.target.empty()) throw std::runtime_error("--target is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  try {
    const Options o = parse(argc, argv);
    std::vector<std::string> args = {argv[0]};
    args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
    std::vector<char*> orb_argv;
    for (std::string& a : args) orb_argv.push_back(a.data());
    orb_argv.push_back(nullptr);
    int orb_argc = static_cast<int>(args.size());
    ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(orb_argc, orb_argv.data(), "ots-vesk-bench-current");
    omniORB::getInterceptors()->clientSendRequest.add(count_request);

    CORBA::Object_var obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
    obj = orb->string_to_object(o.target.c_str());
    ZV_Bench::Pinger_var target = ZV_Bench::Pinger::_narrow(obj.in());

    const auto transaction = [&] {
      current->begin();
      target->ping();
      current->commit(true);
    };
    const auto plain = [&] { target->ping(); };

    if (o.count > 0) {
      transaction();  // connections in place
      const unsigned long before = g_requests.load();
      for (int i = 0; i < o.count; ++i) transaction();
      const double requests = static_cast<double>(g_requests.load() - before) / o.count - 1;
      std::printf("result requests=%.2f\n", requests);
    } else {
      for (int i = 0; i < o.warmup; ++i) {
        transaction();
        plain();
      }
      const unsigned long before = g_requests.load();
      double tx_total = 0, plain_total = 0, lo = 1e300, hi = 0;
      long transactions = 0;
      for (int r = 0; r < o.rounds; ++r) {
        double tx_s = 0, plain_s = 0;
        // Which side starts changes from round to round.
        for (int done = 0; done < o.iterations; done += o.chunk) {
          const int n = std::min(o.chunk, o.iterations - done);
          for (int side = 0; side < 2; ++side) {
            const bool tx_side = (side == 0) == (r % 2 == 0);
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < n; ++i) tx_side ? transaction() : plain();
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            (tx_side ? tx_s : plain_s) += s;
          }
          transactions += n;
        }
        tx_total += tx_s;
        plain_total += plain_s;
        lo = std::min(lo, tx_s / plain_s);
        hi = std::max(hi, tx_s / plain_s);
      }
      // Each transaction's requests besides its ping; each plain side one.
      const double requests =
          (static_cast<double>(g_requests.load() - before) - 2.0 * transactions) / transactions;
      std::printf("result tx_us=%.2f plain_us=%.2f lo=%.4f hi=%.4f requests=%.2f\n",
                  tx_total * 1e6 / transactions, plain_total * 1e6 / transactions, lo, hi,
                  requests);
    }
    std::fflush(stdout);
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-current: %s\n", ZV_CORBA::describe_exception(e).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ots-vesk-bench-current: %s\n", e.what());
  }
  return 1;
}
