// ots-vesk-bench: the benchmark of the transaction service.
//
// One driver; each benchmark is one function in the table kBenchmarks at
// the end of this file; every result is one row of a table, printed as soon
// as it is measured. Each figure is printed next to a baseline measured in
// the same run, between the same processes, and with their ratio: the
// driver never asserts on time. Rows that have a target say whether the
// ratio (or the value) meets it; the summary at the end repeats them.
//
// Two processes talk over loopback IIOP (giop:tcp:127.0.0.1):
//   - the driver: the client, which also hosts the participants (one
//     Resource and one Synchronization per client thread) and the Pinger
//     that the baseline calls back;
//   - ots-vesk-bench-service: an ORB with the transaction service plug-in
//     and, in the same ORB, a ZV_Bench::Service object that answers the
//     baseline's plain requests.
// The baseline of a transaction makes exactly the round trips that the
// transaction makes, as counted in the same run by request interceptors of
// the driver: as many plain ping() requests to the service as the
// transaction sends requests, the last of them a ping_back(n) during which
// the service makes n plain ping() calls back into the driver, as a commit
// makes the participant calls.
//
// A second baseline passes the same object references as the transaction
// (2 in, 2 out) to an object that does nothing with them: against it, the
// difference is the service's own work.
//
// To add a measurement: write a function `void bench_xxx(Context&)` that
// adds its rows with ctx.report.add(...), and add a line to kBenchmarks
// (--list shows them). Shared state (the client ORB, the service processes,
// the counted round trips) is in Context and made on first use.
//
// Every process the driver starts is killed by its pid on every way out:
// normal end, an error, SIGINT or SIGTERM, and the run's time limit
// (--max-seconds); a service also ends by itself when the driver dies.
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <CosTransactions.hh>
#include <ZV_Bench.hh>
#include <omniORB4/omniInterceptors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ZV_ORB.h"
#include "platform/ots/ThreadTransaction.h"
#include "platform/orb/TlsLoader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestCertificates.h"
#include "bench/BenchClient.h"
#include "bench/BenchContext.h"
#include "bench/BenchOptions.h"
#include "bench/BenchParticipants.h"
#include "bench/BenchService.h"
#include "bench/Interleaved.h"
#include "bench/LiveServices.h"
#include "bench/ProcessUsage.h"
#include "bench/Report.h"
#include "bench/ResidentMemory.h"
#include "bench/RoundTripCounter.h"
#include "bench/RunWatcher.h"
#include "bench/ThreadRunner.h"
#include "bench/Timing.h"
#include "bench/TransactionOps.h"

#ifndef ZV_BENCH_SERVICE_PATH
#define ZV_BENCH_SERVICE_PATH "ots-vesk-bench-service"
#endif

namespace {

using namespace ZV_BenchDriver;

// How many round trips each kind of transaction makes, as counted; and,
// with --trace, the GIOP messages of a few of them on standard error.
void bench_round_trips(Context& ctx) {
  ctx.report.section("round trips per transaction, counted by the driver's request interceptors over " +
                     std::to_string(ctx.options.count_iterations) + " (baseline: the same count)");
  for (Flow f : {Flow::Direct, Flow::Standard}) {
    const Shape& s = ctx.shape(f);
    Row row;
    row.name = std::string("round trips, ") + flow_name(f);
    row.value = std::to_string(s.total()) + " RT";
    row.baseline = std::to_string(s.total()) + " RT";
    row.note = shape_text(s) + "; calls back: before_completion, commit_one_phase, after_completion";
    ctx.report.add(row);
  }
  // The same from the GIOP messages themselves: every round trip is one
  // message each way, whichever side sent the request.
  BenchService& s = ctx.service();
  const Participants& p = ctx.client->participants(0);
  const int n = ctx.options.trace_iterations > 0 ? ctx.options.trace_iterations : ctx.options.count_iterations;
  const bool echo = ctx.options.trace_iterations > 0;
  for (Flow f : {Flow::Direct, Flow::Standard}) {
    const Shape& shape = ctx.shape(f);
    if (echo) std::fprintf(stderr, "=== trace: %d transaction(s), %s\n", n, flow_name(f));
    const auto tx = count_messages(n, [&] { full_transaction(s, p, f); }, echo);
    if (echo) std::fprintf(stderr, "=== trace: %d baseline set(s) of %lu round trips\n", n, shape.total());
    const auto base = count_messages(n, [&] { baseline_set(s, shape); }, echo);
    if (echo) std::fprintf(stderr, "=== trace: end\n");
    const double un = n;
    Row row;
    row.name = std::string("GIOP messages, ") + flow_name(f);
    row.value = fmt("%.1f", tx.first / un) + fmt(" + %.1f", tx.second / un);
    row.baseline = fmt("%.1f", base.first / un) + fmt(" + %.1f", base.second / un);
    row.note = "messages sent + received by the driver per transaction, from omniORB's trace level 25";
    ctx.report.add(row);
    if (tx.first != tx.second || tx != base ||
        tx.first != shape.total() * static_cast<unsigned long>(n)) {
      throw std::runtime_error("the traced GIOP messages do not match the counted round trips");
    }
  }
}

Row transaction_row(const Shape& shape, Flow flow, const PairResult& r) {
  Row row;
  row.name = "transaction, " + std::to_string(shape.total()) + " RT, " + flow_name(flow);
  row.value = fmt("%.1f us/tx", r.value_us);
  row.baseline = fmt("%.1f us/set", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  row.target = "<= 1.05";
  row.met = r.ratio <= 1.05;
  row.note = fmt("extra per transaction: %.1f us", r.value_us - r.baseline_us);
  return row;
}

// One full transaction against its baseline, the client reaching the
// Coordinator and Terminator by narrowing the Control; measured together
// with a second baseline whose requests carry the same object references
// as the transaction's (2 in, 2 out) to an object that does no work, which
// separates what the references cost the two ORBs from the service's own
// work.
void bench_transaction(Context& ctx) {
  ctx.report.section("one full transaction (create, register 1 resource + 1 synchronization, commit), 1 thread");
  const Shape shape = ctx.shape(Flow::Direct);
  BenchService& s = ctx.service();
  const Participants& p = ctx.client->participants(0);
  const Shape refs = count_round_trips(ctx.options.count_iterations,
                                       [&] { reference_baseline_set(s, p); });
  if (!(refs == shape)) {
    throw std::runtime_error("the reference baseline makes " + shape_text(refs) +
                             " round trips, the transaction " + shape_text(shape));
  }
  const Interleaved m = measure_interleaved(
      ctx.options, ctx.options.rounds, ctx.options.iterations,
      {[&] { full_transaction(s, p, Flow::Direct); }, [&] { baseline_set(s, shape); },
       [&] { reference_baseline_set(s, p); }});
  ctx.report.add(transaction_row(shape, Flow::Direct, m.pair(0, 1)));
  const PairResult r = m.pair(0, 2);
  Row row;
  row.name = "  the same against requests with references";
  row.value = fmt("%.1f us/tx", r.value_us);
  row.baseline = fmt("%.1f us/set", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  const PairResult plain = m.pair(2, 1);
  row.note = fmt("the service's own work: %.1f us per transaction; ", r.value_us - r.baseline_us) +
             fmt("passing the 4 references: %.1f us ", plain.value_us - plain.baseline_us) +
             fmt("(reference baseline / plain baseline %.3f; no target)", plain.ratio);
  ctx.report.add(row);
}

// The same with get_coordinator and get_terminator (two more round trips).
void bench_transaction_standard(Context& ctx) {
  const Shape shape = ctx.shape(Flow::Standard);
  BenchService& s = ctx.service();
  const Participants& p = ctx.client->participants(0);
  const PairResult r = measure_pair(
      ctx.options, ctx.options.rounds, ctx.options.iterations,
      [&] { full_transaction(s, p, Flow::Standard); }, [&] { baseline_set(s, shape); });
  ctx.report.add(transaction_row(shape, Flow::Standard, r));
}

// Where the time goes: CPU time and context switches of both processes per
// transaction, per plain baseline set and per reference baseline set (one
// thread; the three take turns every 250 operations).
void bench_cpu(Context& ctx) {
  ctx.report.section("CPU time and context switches per operation, 1 thread (from /proc, in 10 ms ticks; no target)");
  const Shape shape = ctx.shape(Flow::Direct);
  BenchService& s = ctx.service();
  const Participants& p = ctx.client->participants(0);
  // The kernel counts CPU time in ticks of 10 ms: enough operations that
  // one tick is small per operation.
  const int n = std::max(ctx.options.quick ? 200 : 3000,
                         ctx.options.iterations * std::max(1, ctx.options.rounds / 2));
  const int chunk = std::min(n, 250);
  struct Side {
    Op op;
    ProcessUsage service, driver;
    double seconds = 0;
  };
  std::vector<Side> sides(3);
  sides[0].op = [&] { full_transaction(s, p, Flow::Direct); };
  sides[1].op = [&] { baseline_set(s, shape); };
  sides[2].op = [&] { reference_baseline_set(s, p); };
  for (Side& side : sides) time_ops(std::min(ctx.options.warmup, n), side.op);
  for (int done = 0, first = 0; done < n; done += chunk, ++first) {
    for (std::size_t j = 0; j < sides.size(); ++j) {
      Side& side = sides[(static_cast<std::size_t>(first) + j) % sides.size()];
      const ProcessUsage s0 = process_usage(s.pid()), d0 = process_usage(getpid());
      side.seconds += time_ops(chunk, side.op);
      const ProcessUsage s1 = process_usage(s.pid()), d1 = process_usage(getpid());
      const ProcessUsage ds = s1 - s0, dd = d1 - d0;
      side.service.user_seconds += ds.user_seconds;
      side.service.system_seconds += ds.system_seconds;
      side.service.switches += ds.switches;
      side.driver.user_seconds += dd.user_seconds;
      side.driver.system_seconds += dd.system_seconds;
      side.driver.switches += dd.switches;
    }
  }
  const double count = static_cast<double>((n + chunk - 1) / chunk * chunk);
  auto add = [&](const std::string& name, const std::function<double(const Side&)>& get,
                 const char* format, const char* unit) {
    const double v = get(sides[0]) / count, b = get(sides[1]) / count, r = get(sides[2]) / count;
    Row row;
    row.name = name;
    row.value = fmt(format, v) + " " + unit + "/tx";
    row.baseline = fmt(format, b) + " " + unit + "/set";
    if (b > 0) row.ratio = v / b;
    row.note = "reference baseline: " + fmt(format, r) + " " + unit + "/set";
    ctx.report.add(row);
  };
  add("elapsed", [](const Side& x) { return x.seconds * 1e6; }, "%.1f", "us");
  add("CPU user, service process", [](const Side& x) { return x.service.user_seconds * 1e6; }, "%.1f", "us");
  add("CPU system, service process", [](const Side& x) { return x.service.system_seconds * 1e6; }, "%.1f", "us");
  add("CPU user, driver process", [](const Side& x) { return x.driver.user_seconds * 1e6; }, "%.1f", "us");
  add("CPU system, driver process", [](const Side& x) { return x.driver.system_seconds * 1e6; }, "%.1f", "us");
  add("context switches, service process", [](const Side& x) { return static_cast<double>(x.service.switches); }, "%.2f", "");
  add("context switches, driver process", [](const Side& x) { return static_cast<double>(x.driver.switches); }, "%.2f", "");
}

void bench_throughput(Context& ctx) {
  ctx.report.section("throughput of the direct transaction and its baseline, N client threads");
  const Shape shape = ctx.shape(Flow::Direct);
  BenchService& s = ctx.service();
  for (int threads : ctx.options.threads) {
    const RateResult r = measure_rates(
        threads, ctx.options.seconds, ctx.options.throughput_rounds,
        [&](int t) { full_transaction(s, ctx.client->participants(t), Flow::Direct); },
        [&](int) { baseline_set(s, shape); });
    Row row;
    row.name = "throughput, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    row.value = fmt("%.0f tx/s", r.rate);
    row.baseline = fmt("%.0f sets/s", r.baseline_rate);
    row.ratio = r.ratio;
    row.spread = spread_text(r.lo, r.hi);
    ctx.report.add(row);
  }
}

std::string level_text(long n) { return std::to_string(n); }

void bench_live(Context& ctx) {
  const BenchOptions& o = ctx.options;
  ctx.report.section("create(" + std::to_string(o.live_timeout) + " s) + commit, 2 RT, with N live transactions (time-out " +
                     std::to_string(o.live_timeout) + " s) in the service; baseline: the same in a fresh service with none, alternating");
  std::optional<double> first_us;
  for (long level : o.live) {
    LiveServices& l = ctx.live_services(level);
    const unsigned long timeout = o.live_timeout;
    const PairResult r = measure_pair(
        o, o.live_rounds, o.live_iterations, [&] { create_commit(*l.live, timeout); },
        [&] { create_commit(*l.reference, timeout); });
    if (!first_us) first_us = r.value_us;
    Row row;
    row.name = "create+commit, " + level_text(level) + " live";
    row.value = fmt("%.1f us", r.value_us);
    row.baseline = fmt("%.1f us", r.baseline_us);
    row.ratio = r.ratio;
    row.spread = spread_text(r.lo, r.hi);
    row.note = fmt("against the first level (%.1f us): ", *first_us) +
               fmt("%.3f", r.value_us / *first_us);
    if (level > 0) {
      row.note += fmt("; the live ones were made in %.2f s", l.create_seconds) +
                  " on " + std::to_string(o.create_threads) + " threads (all levels so far)";
    }
    if (level == o.live.back() && level > 0) {
      row.target = "<= 1.10";
      row.met = r.ratio <= 1.10;
    }
    ctx.report.add(row);
  }
}

// create with a time-out shorter than the live transactions' and commit:
// the new record is due before all of them.
void bench_live_short(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const long level = o.live.back();
  LiveServices& l = ctx.live_services(level);
  ctx.report.section("create(" + std::to_string(o.short_timeout) + " s) + commit among the live transactions of " +
                     std::to_string(o.live_timeout) + " s (no target)");
  const unsigned long timeout = o.short_timeout;
  const PairResult r = measure_pair(
      o, o.live_rounds, o.short_iterations, [&] { create_commit(*l.live, timeout); },
      [&] { create_commit(*l.reference, timeout); });
  Row row;
  row.name = "create(" + std::to_string(timeout) + " s)+commit, " + level_text(l.count) + " live";
  row.value = fmt("%.1f us", r.value_us);
  row.baseline = fmt("%.1f us", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  ctx.report.add(row);
}

// create+commit when the service's live transactions were all made within
// the current tick of its time-out manager: a service whose tick is longer
// than the run, holding options.burst live transactions, against one that
// holds none and ticks alike.
void bench_live_burst(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const std::vector<std::string> long_tick{std::string(kTickKey) + "=86400000"};
  BenchService reference(o, *ctx.client, "reference service, long tick", long_tick);
  BenchService burst(o, *ctx.client, "burst service, long tick", long_tick);
  warm_up_service(o, reference);
  warm_up_service(o, burst);
  const double made = create_live(o, burst, o.burst, o.live_timeout);
  ctx.report.section("create(" + std::to_string(o.live_timeout) + " s) + commit with " + std::to_string(o.burst) +
                     " live transactions made within the current tick (tick 1 day; no target)");
  const unsigned long timeout = o.live_timeout;
  const PairResult r = measure_pair(
      o, o.live_rounds, o.live_iterations, [&] { create_commit(burst, timeout); },
      [&] { create_commit(reference, timeout); });
  Row row;
  row.name = "create+commit, " + level_text(o.burst) + " live in one tick";
  row.value = fmt("%.1f us", r.value_us);
  row.baseline = fmt("%.1f us", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  row.note = fmt("the live ones were made in %.2f s", made) + " on " +
             std::to_string(o.create_threads) + fmt(" threads (%.1f us each)", made * 1e6 / static_cast<double>(o.burst));
  ctx.report.add(row);
}

void bench_memory(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const long level = o.live.back();
  LiveServices& l = ctx.live_services(level);
  ctx.report.section("resident memory of the service per live transaction (VmRSS, /proc/PID/status)");
  for (const auto& [count, rss] : l.rss_kib) {
    if (count == 0) continue;
    const double per_tx = static_cast<double>(rss - l.rss_start_kib) * 1024.0 / static_cast<double>(count);
    Row row;
    row.name = "memory per live transaction, " + level_text(count) + " live";
    row.value = fmt("%.0f B", per_tx);
    row.note = fmt("VmRSS %.1f MiB before, ", static_cast<double>(l.rss_start_kib) / 1024.0) +
               fmt("%.1f MiB with them", static_cast<double>(rss) / 1024.0);
    if (count == level) {
      row.target = "<= 2048 B";
      row.met = per_tx <= 2048.0;
    }
    ctx.report.add(row);
  }
}

// A transaction imported with recreate and committed by its superior,
// against the same count of plain round trips.
void bench_import(Context& ctx) {
  ctx.report.section("a transaction of the service imported by the driver (recreate) and committed by its superior, 1 thread");
  BenchService& s = ctx.service();
  CosTransactions::TransactionFactory_ptr local = ctx.client->local_factory();
  imported_transaction(s, local);  // connections and threads in place first
  const Shape shape =
      count_round_trips(ctx.options.count_iterations, [&] { imported_transaction(s, local); });
  const PairResult r = measure_pair(ctx.options, ctx.options.rounds, ctx.options.iterations,
                                    [&] { imported_transaction(s, local); },
                                    [&] { baseline_set(s, shape); });
  Row row;
  row.name = "imported transaction, " + std::to_string(shape.total()) + " RT";
  row.value = fmt("%.1f us/tx", r.value_us);
  row.baseline = fmt("%.1f us/set", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  row.note = shape_text(shape) +
             ": create, get_txcontext, register_resource (of recreate), commit; commit_one_phase back";
  ctx.report.add(row);
}

// One plain request made by a thread whose current transaction it carries
// (the context of the service's transaction, encoded once and reused),
// against the same request made without one.
void bench_propagation(Context& ctx) {
  ctx.report.section("a plain request carrying a transaction's context against the same request without one, 1 thread");
  BenchService& s = ctx.service();
  CosTransactions::Control_var control = s.factory()->create(0);
  ZV_OTS::ThreadTransaction& thread = ZV_OTS::ThreadTransaction::current();
  thread.set(control.in(), true);
  s.service()->ping();  // the context is built here, once
  CosTransactions::Control_var held = thread.take();
  std::shared_ptr<const CORBA::OctetSeq> encoded;
  {
    thread.set(control.in(), true);
    s.service()->ping();
    encoded = thread.encoded_context();
    CosTransactions::Control_var again = thread.take();
  }
  const PairResult r = measure_pair(
      ctx.options, ctx.options.rounds, ctx.options.iterations,
      [&] {
        thread.set(control.in(), true);
        thread.set_encoded_context(encoded);
        s.service()->ping();
        CosTransactions::Control_var ended = thread.take();
      },
      [&] { s.service()->ping(); });
  Row row;
  row.name = "request with a transaction";
  row.value = fmt("%.1f us", r.value_us);
  row.baseline = fmt("%.1f us", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  row.note = "context of " + std::to_string(encoded ? encoded->length() : 0u) +
             " octets; the target takes no part in transactions";
  ctx.report.add(row);
  CosTransactions::Terminator_var term = CosTransactions::Terminator::_unchecked_narrow(control.in());
  term->rollback();
}

struct Benchmark {
  const char* name;
  void (*run)(Context&);
  const char* what;
};

// The full transaction of bench_transaction against a service on TLS
// (giop:ssl, the participants called back over TLS too) and the same
// against the plain service, interleaved between the same two processes.
void bench_tls(Context& ctx) {
  ctx.report.section("one full transaction over TLS (giop:ssl, participants too) against the same over TCP, 1 thread");
  if (!ctx.certificates) {
    Row row;
    row.name = "full transaction, TLS / TCP";
    row.value = "skipped";
    row.note = "openssl could not make the certificates";
    ctx.report.add(row);
    return;
  }
  const ZV_Test::TestCertificates& c = *ctx.certificates;
  BenchService& tcp = ctx.service();
  BenchService tls(ctx.options, *ctx.client, "TLS service", {}, c.options("server"));
  const Participants& p = ctx.client->participants(0);
  // Connections and handshakes in place before measuring.
  for (int i = 0; i < std::max(10, ctx.options.warmup); ++i) {
    full_transaction(tls, p, Flow::Direct);
    full_transaction(tcp, p, Flow::Direct);
  }
  const PairResult r = measure_pair(
      ctx.options, ctx.options.rounds, ctx.options.iterations,
      [&] { full_transaction(tls, p, Flow::Direct); }, [&] { full_transaction(tcp, p, Flow::Direct); });
  Row row;
  row.name = "full transaction, TLS / TCP";
  row.value = fmt("%.1f us/tx", r.value_us);
  row.baseline = fmt("%.1f us/tx", r.baseline_us);
  row.ratio = r.ratio;
  row.spread = spread_text(r.lo, r.hi);
  row.note = fmt("TLS costs %.1f us per transaction (no target)", r.value_us - r.baseline_us);
  ctx.report.add(row);
}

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
    {"import", bench_import, "a transaction imported with recreate and committed by its superior"},
    {"propagation", bench_propagation, "a request carrying a transaction against the same without one"},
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
  block_stop_signals();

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
