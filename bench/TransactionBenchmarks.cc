#include "bench/TransactionBenchmarks.h"

#include <unistd.h>

#include <CosTransactions.hh>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Interleaved.h"
#include "bench/ProcessUsage.h"
#include "bench/Rows.h"
#include "bench/ThreadRunner.h"
#include "platform/ots/ThreadTransaction.h"

namespace ZV_BenchDriver {

namespace {

Row transaction_row(const Shape& shape, Flow flow, const PairResult& r) {
  Row row = pair_row("transaction, " + std::to_string(shape.total()) + " RT, " + flow_name(flow), r, "/tx", "/set");
  row.target = "<= 1.05";
  row.met = r.ratio <= 1.05;
  row.note = fmt("extra per transaction: %.1f us", r.value_us - r.baseline_us);
  return row;
}

}  // namespace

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
  Row row = pair_row("  the same against requests with references", r, "/tx", "/set");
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
    Row row = rate_row("throughput, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"), r, "tx/s", "sets/s");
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
  Row row = pair_row("imported transaction, " + std::to_string(shape.total()) + " RT", r, "/tx", "/set");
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
  Row row = pair_row("request with a transaction", r);
  row.note = "context of " + std::to_string(encoded ? encoded->length() : 0u) +
             " octets; the target takes no part in transactions";
  ctx.report.add(row);
  CosTransactions::Terminator_var term = CosTransactions::Terminator::_unchecked_narrow(control.in());
  term->rollback();
}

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
  const PairResult r = measure_full_pair(ctx.options, tls, tcp, ctx.client->participants(0));
  Row row = pair_row("full transaction, TLS / TCP", r, "/tx", "/tx");
  row.note = fmt("TLS costs %.1f us per transaction (no target)", r.value_us - r.baseline_us);
  ctx.report.add(row);
}

}  // namespace ZV_BenchDriver
