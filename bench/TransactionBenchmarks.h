// The benchmarks of transactions between the driver and the main service:
// round trips, latency, TLS, CPU time, throughput, import, propagation.
// Each adds its rows to ctx.report and throws on what did not work; main
// thread only.
#ifndef ZV_BENCH_TRANSACTION_BENCHMARKS_H
#define ZV_BENCH_TRANSACTION_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// How many round trips each kind of transaction makes, as counted; and,
// with --trace, the GIOP messages of a few of them on standard error.
void bench_round_trips(Context& ctx);

// One full transaction against its baseline (Control narrowed), measured
// together with a baseline that passes the same object references.
void bench_transaction(Context& ctx);

// The same with get_coordinator and get_terminator (two more round trips).
void bench_transaction_standard(Context& ctx);

// The full transaction against a service on TLS against the same over TCP.
void bench_tls(Context& ctx);

// CPU time and context switches of both processes per operation.
void bench_cpu(Context& ctx);

// Transactions/s against baseline sets/s for each --threads count.
void bench_throughput(Context& ctx);

// A transaction imported with recreate and committed by its superior.
void bench_import(Context& ctx);

// A plain request carrying a transaction's context against one without.
void bench_propagation(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
