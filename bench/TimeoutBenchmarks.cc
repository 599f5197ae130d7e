/*
 * Measures how late a service under load rolls back transactions whose time-out has passed. One
 * thread drives the client load through run_threads while the calling thread creates the measured
 * transactions at a steady pace, each with its own RollbackClock. The calling thread then polls
 * the clocks until all have fired or a limit passes, joins the load, and turns the noted times
 * into one report row. Index i ties together a sample's clock, object id, resource, control and
 * creation time.
 */
#include "bench/TimeoutBenchmarks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/Report.h"
#include "bench/ThreadRunner.h"
#include "bench/TransactionOps.h"

namespace ZV_BenchDriver {

namespace {

// Sets the service's tick and the limit of the target below; the section title and the row's
// target state the same figures as text.
constexpr long kTickMs = 100;
constexpr CORBA::ULong kTimeoutSeconds = 1;
// The load's duration and the row's note repeat this as 0.05 s and 50 ms, so they change together.
constexpr std::chrono::milliseconds kSpacing{50};  // between two measured creations

// The value at fraction `q` (0..1) of `sorted`.
double quantile(const std::vector<double>& sorted, double q) {
  // Rounds to the nearest index: the median of 40 values is 0.5 * 39 + 0.5 = 20, the upper of the
  // two middle ones. `sorted` must not be empty, as size() - 1 would wrap.
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
}

}  // namespace

void bench_timeouts(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const int samples = o.quick ? 5 : 40;
  // Needs at least one entry in the list of thread counts, since the result of max_element is
  // dereferenced.
  const int busy_threads = *std::max_element(o.threads.begin(), o.threads.end());
  BenchService s(o, *ctx.client, "time-out service, tick 100 ms",
                 {std::string(kTickKey) + "=" + std::to_string(kTickMs)});
  ctx.report.section("a 1 s time-out while " + std::to_string(busy_threads) +
                     " client threads commit full transactions as fast as they can and leave one "
                     "in ten to the same time-out (tick 100 ms): its rollback's lateness against "
                     "creation + 1 s");

  // The measured transactions' resources, one each, in the driver's root POA.
  CORBA::Object_var obj = ctx.client->orb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
  std::vector<PortableServer::Servant_var<RollbackClock>> clocks;
  std::vector<PortableServer::ObjectId_var> ids;
  std::vector<CosTransactions::Resource_var> resources;
  for (int i = 0; i < samples; ++i) {
    clocks.emplace_back(new RollbackClock);
    ids.emplace_back(root->activate_object(clocks.back().in()));
    obj = root->id_to_reference(ids.back().in());
    resources.emplace_back(CosTransactions::Resource::_narrow(obj.in()));
  }
  // Declared after the servants and ids, so it is destroyed before them and deactivates the
  // objects on every way out, exceptions included. A failure for one object is swallowed: the
  // others still get their turn, and nothing may escape a destructor.
  struct Deactivate {
    PortableServer::POA_ptr poa;
    std::vector<PortableServer::ObjectId_var>& ids;
    ~Deactivate() {
      for (const auto& id : ids) {
        try {
          poa->deactivate_object(id.in());
        } catch (...) {
        }
      }
    }
  } deactivate{root.in(), ids};

  // The load: full transactions on every client thread until the last
  // time-out is past, after a warm-up that makes the connections.
  double elapsed = 0;
  // Each client thread commits full transactions and leaves every tenth
  // one, with its resource, to the same 1 s time-out: the service's
  // time-outs have rollbacks to call meanwhile.
  std::vector<long> made(static_cast<std::size_t>(busy_threads), 0);
  const ThreadOp busy_op = [&](int t) {
    const Participants& p = ctx.client->participants(t);
    // Each thread touches only its own counter, so no lock is needed. The counts run on from the
    // warm-up into the load; numbers 10, 20, 30 and so on are the ones left to time out.
    if (++made[static_cast<std::size_t>(t)] % 10 != 0) {
      full_transaction(s, p, Flow::Direct);
      return;
    }
    CosTransactions::Control_var control = s.factory()->create(kTimeoutSeconds);
    CosTransactions::Coordinator_var coordinator =
        CosTransactions::Coordinator::_unchecked_narrow(control.in());
    CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(p.resource.in());
  };
  run_threads(busy_threads, 0.2, 0, busy_op, elapsed);
  // Creations take at least samples * 50 ms, the last time-out adds 1 s, and 1.5 s is margin: 40
  // samples give 2 + 1 + 1.5 = 4.5 s, 5 samples give 2.75 s.
  const double busy_seconds = static_cast<double>(samples) * 0.05 + kTimeoutSeconds + 1.5;
  long done = 0;  // transactions the client threads made
  std::string busy_error;
  // Joined on every way out.
  std::jthread busy([&] {
    try {
      done = run_threads(busy_threads, busy_seconds, 0, busy_op, elapsed);
    } catch (const std::exception& e) {
      busy_error = e.what();
    }
  });

  std::vector<Clock::time_point> created;
  std::vector<CosTransactions::Control_var> controls;
  for (int i = 0; i < samples; ++i) {
    // Taken before the request is sent, so the lateness includes the time create needs to reach
    // the service and is never understated by it.
    created.push_back(Clock::now());
    controls.emplace_back(s.factory()->create(kTimeoutSeconds));
    CosTransactions::Coordinator_var coordinator =
        CosTransactions::Coordinator::_unchecked_narrow(controls.back().in());
    CosTransactions::RecoveryCoordinator_var rc =
        coordinator->register_resource(resources[static_cast<std::size_t>(i)].in());
    std::this_thread::sleep_for(kSpacing);
  }
  // Every rollback, or 10 s past the last due time.
  const Clock::time_point give_up = created.back() + std::chrono::seconds(kTimeoutSeconds + 10);
  auto all_in = [&] {
    return std::all_of(clocks.begin(), clocks.end(),
                       [](const auto& c) { return c->rolled_back_at().has_value(); });
  };
  while (!all_in() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  busy.join();
  if (!busy_error.empty()) throw std::runtime_error("the load's transactions: " + busy_error);
  // Asked again after the join, because the loop also ends at give_up. From here on every clock
  // holds a time, which the dereference below relies on.
  if (!all_in()) throw std::runtime_error("a measured time-out did not fire within 11 s");

  std::vector<double> lateness_ms;
  for (int i = 0; i < samples; ++i) {
    const Clock::time_point due =
        created[static_cast<std::size_t>(i)] + std::chrono::seconds(kTimeoutSeconds);
    const Clock::time_point at = *clocks[static_cast<std::size_t>(i)]->rolled_back_at();
    lateness_ms.push_back(std::chrono::duration<double, std::milli>(at - due).count());
  }
  std::sort(lateness_ms.begin(), lateness_ms.end());
  const double median = quantile(lateness_ms, 0.5);
  const double latest = lateness_ms.back();
  const double earliest = lateness_ms.front();
  Row row;
  row.name = "1 s time-out under load, lateness";
  row.value = fmt("median %.0f ms", median) + fmt(", max %.0f ms", latest);
  row.target = "1 s + 2 ticks";
  // A rollback even slightly before 1 s misses the target, as does one more than 200 ms late; the
  // slowest sample decides, not the median.
  row.met = earliest >= 0 && latest <= 2.0 * kTickMs;
  // The rate leaves out the warm-up, whose elapsed the second run overwrote, but counts the
  // transactions left to time out: 9000 in 4.5 s would show as 2000 tx/s.
  row.note = std::to_string(samples) + " time-outs, one every 50 ms; " +
             fmt("earliest %.0f ms after 1 s; ", earliest) + std::to_string(busy_threads) +
             fmt(" client threads made %.0f tx/s meanwhile",
                 static_cast<double>(done) / elapsed);
  ctx.report.add(row);
}

}  // namespace ZV_BenchDriver
