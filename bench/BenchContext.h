// What the benchmarks share: the options, the report, the client ORB, the
// service processes and the counted round trips, each made on first use.
// Used by the main thread only; no lock.
#ifndef ZV_BENCH_BENCH_CONTEXT_H
#define ZV_BENCH_BENCH_CONTEXT_H

#include <map>
#include <memory>

#include "bench/BenchClient.h"
#include "bench/BenchOptions.h"
#include "bench/BenchService.h"
#include "bench/LiveServices.h"
#include "bench/Report.h"
#include "bench/RoundTripCounter.h"
#include "bench/TransactionOps.h"
#include "tests/support/TestCertificates.h"

namespace ZV_BenchDriver {

// Made empty by main, which sets `options`, `certificates` and `client`
// before the first benchmark and destroys the services before the client.
struct Context {
  BenchOptions options;
  Report report;
  std::unique_ptr<BenchClient> client;
  std::unique_ptr<BenchService> main_service;  // for the latency and throughput benchmarks
  std::unique_ptr<LiveServices> live;
  std::map<Flow, Shape> shapes;  // counted round trips of each flow
  // Certificates of a throw-away CA for the TLS benchmark (null when
  // openssl could not make them; the benchmark then says so).
  std::unique_ptr<ZV_Test::TestCertificates> certificates;

  // The service of the latency and throughput benchmarks, started on first
  // use; kept by the context. Needs `client`.
  BenchService& service();

  // The round trips of a full transaction of `flow`, counted on first use
  // and checked against its baseline (std::runtime_error when they differ).
  const Shape& shape(Flow flow);

  // Creates live transactions (time-out options.live_timeout, left open) in
  // the live service until it holds `target` of them, starting both live
  // services on first use; then waits for them to age past the time-out
  // tick. Kept by the context.
  LiveServices& live_services(long target);
};

}  // namespace ZV_BenchDriver

#endif
