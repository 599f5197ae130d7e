// ots-vesk-bench: the benchmark of the transaction service.
//
// This file is the driver: the table of benchmarks, in the order they run,
// and main. Each benchmark is one function (TransactionBenchmarks.h,
// LiveBenchmarks.h); every result is one row of a table (Report.h),
// printed as soon as it is measured. Each figure is printed next to a
// baseline measured in the same run, between the same processes, and with
// their ratio: the driver never asserts on time. Rows that have a target
// say whether the ratio (or the value) meets it; the summary at the end
// repeats them.
//
// Two processes talk over loopback IIOP (giop:tcp:127.0.0.1):
//   - the driver: the client (BenchClient.h), which also hosts the
//     participants (one Resource and one Synchronization per client thread)
//     and the Pinger that the baseline calls back (BenchParticipants.h);
//   - ots-vesk-bench-service (BenchService.h): an ORB with the transaction
//     service plug-in and, in the same ORB, a ZV_Bench::Service object that
//     answers the baseline's plain requests.
// The baseline of a transaction makes exactly the round trips that the
// transaction makes, as counted in the same run by request interceptors of
// the driver (RoundTripCounter.h): as many plain ping() requests to the
// service as the transaction sends requests, the last of them a
// ping_back(n) during which the service makes n plain ping() calls back
// into the driver, as a commit makes the participant calls.
//
// A second baseline passes the same object references as the transaction
// (2 in, 2 out) to an object that does nothing with them: against it, the
// difference is the service's own work.
//
// The in-process benchmarks (InProcessBenchmarks.h) use the transaction
// service of the driver's own ORB instead, every call colocated, and
// compare it with Narayana JTA run in a JVM the driver starts
// (NarayanaPeer.h).
//
// To add a measurement: write a function `void bench_xxx(Context&)` that
// adds its rows with ctx.report.add(...), and add a line to kBenchmarks
// (--list shows them). Shared state (the client ORB, the service processes,
// the counted round trips) is in Context (BenchContext.h) and made on first
// use.
//
// Every process the driver starts is killed by its pid on every way out
// (RunWatcher.h): normal end, an error, SIGINT or SIGTERM, and the run's
// time limit (--max-seconds); a service also ends by itself when the driver
// dies.
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchContext.h"
#include "bench/BenchOptions.h"
#include "bench/CurrentBenchmarks.h"
#include "bench/DecisionLogBenchmarks.h"
#include "bench/InProcessBenchmarks.h"
#include "bench/LiveBenchmarks.h"
#include "bench/RecoveryBenchmarks.h"
#include "bench/ResourceBenchmarks.h"
#include "bench/RunWatcher.h"
#include "bench/TimeoutBenchmarks.h"
#include "bench/Timing.h"
#include "bench/TransactionBenchmarks.h"
#include "bench/TransferBenchmarks.h"
#include "bench/TwoPhaseBenchmarks.h"
#include "bench/WatchBenchmarks.h"
#include "platform/base/StopSignals.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/TlsLoader.h"

namespace {

using namespace ZV_BenchDriver;

// One benchmark: its name on the command line, the function that runs it,
// and the line --list prints.
struct Benchmark {
  const char* name;
  void (*run)(Context&);
  const char* what;
};

// The benchmarks, in the order a run without --benchmarks takes them.
const Benchmark kBenchmarks[] = {
    {"roundtrips", bench_round_trips, "round trips of each kind of transaction, counted (--trace=N: traced)"},
    {"transaction", bench_transaction,
     "one full transaction, Control narrowed, against its baseline (and one passing references)"},
    {"transaction_standard", bench_transaction_standard,
     "the same with get_coordinator and get_terminator"},
    {"tls", bench_tls, "one full transaction over TLS against the same over TCP"},
    {"cpu", bench_cpu, "CPU time and context switches per transaction and per baseline set"},
    {"throughput", bench_throughput, "transactions/s and baseline sets/s with --threads client threads"},
    {"live", bench_live, "create+commit with --live transactions alive, against a service with none"},
    {"live_short", bench_live_short, "the same with a shorter time-out than the live transactions'"},
    {"memory", bench_memory, "service VmRSS per live transaction"},
    {"live_burst", bench_live_burst, "create+commit with --burst live transactions all of the current tick"},
    {"timeouts", bench_timeouts,
     "how late a 1 s time-out fires while client threads keep the service busy"},
    {"import", bench_import, "a transaction imported with recreate and committed by its superior"},
    {"propagation", bench_propagation, "a request carrying a transaction against the same without one"},
    {"current", bench_current,
     "a Current transaction of a client without the service, one request to a server with it"},
    {"watch", bench_watch,
     "one full transaction counted and scraped every 100 ms, against one uncounted"},
    {"watch_lookup", bench_watch_lookup,
     "GET one transaction among the last --live level of live ones, and create+commit beside it"},
    {"inprocess", bench_inprocess,
     "transactions/s in the driver's own ORB, participants colocated, with --threads threads"},
    {"inprocess_narayana", bench_inprocess_narayana,
     "the same against Narayana JTA in a JVM, alternating rounds (skipped with --quick)"},
    {"resources", bench_resources,
     "a deposit joined to the service's transaction against a local database transaction "
     "(SQLite WAL, PostgreSQL)"},
    {"transfer", bench_transfer,
     "one UPDATE in each of two PostgreSQL clusters: libpq two-phase, two one-phase commits, "
     "Narayana JTA (skipped with --quick), the service in process and the daemon with an "
     "application server; recovery of --recovery transfers left in doubt"},
    {"two_phase", bench_two_phase,
     "two-phase commit of 2 and 4 in-process resources against one resource in one phase"},
    {"decision_log", bench_decision_log,
     "forced decision-log records/s with 1, 8, 32 threads against one fdatasync per record"},
    {"recovery", bench_recovery,
     "a restarted two-phase daemon resolving --recovery decisions left in doubt by a crash"},
};

const Benchmark* find_benchmark(const std::string& name) {
  for (const Benchmark& b : kBenchmarks) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: only the watcher receives these.
  ZV_StopSignals::block();

  Context ctx;
  bool list_only = false;
  try {
    ctx.options = parse_options(argc, argv, list_only);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "ots-vesk-bench: %s\n%s", e.what(), kUsage);
    return 2;
  }
  if (list_only) {
    for (const Benchmark& b : kBenchmarks) std::printf("%-22s %s\n", b.name, b.what);
    return 0;
  }
  std::vector<const Benchmark*> chosen;
  if (ctx.options.benchmarks.empty()) {
    for (const Benchmark& b : kBenchmarks) chosen.push_back(&b);
  } else {
    for (const std::string& name : ctx.options.benchmarks) {
      const Benchmark* b = find_benchmark(name);
      if (!b) {
        std::fprintf(stderr, "ots-vesk-bench: unknown benchmark %s (see --list)\n", name.c_str());
        return 2;
      }
      chosen.push_back(b);
    }
  }
  start_watcher(ctx.options.max_seconds);

  int status = 0;
  const Clock::time_point start = Clock::now();
  try {
    // The driver's TLS credentials go in before its ORB starts.
    try {
      ctx.certificates = std::make_unique<ZV_Test::TestCertificates>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ots-vesk-bench: no TLS benchmark: %s\n", e.what());
    }
    ZV_CORBA::TlsFiles client_tls;
    if (ctx.certificates) {
      client_tls.cert_file = ctx.certificates->file("client.pem");
      client_tls.key_file = ctx.certificates->file("client.key");
      client_tls.ca_file = ctx.certificates->file("ca.pem");
    }
    ctx.client = std::make_unique<BenchClient>(ctx.options, ctx.certificates ? &client_tls : nullptr);
    ctx.report.header(ctx.options);
    for (const Benchmark* b : chosen) b->run(ctx);
    ctx.report.summary();
    std::printf("Run time:    %.1f s\n", seconds_since(start));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "ots-vesk-bench: %s\n", ZV_CORBA::describe_exception(e).c_str());
    status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ots-vesk-bench: %s\n", e.what());
    status = 1;
  }
  // The services first (they hold references into the client's ORB).
  ctx.live.reset();
  ctx.main_service.reset();
  ctx.client.reset();
  std::fflush(stdout);
  return status;
}

