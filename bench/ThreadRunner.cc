/*
 * Measures throughput by running an operation on several threads and dividing the completed count
 * by the time taken. `run_threads` does one timed run: its threads wait at a start gate, count
 * their own operations and are joined before the counts are added up. `measure_rates` calls it for
 * two operations in turn, first as a discarded warm-up and then in rounds, and combines the rounds
 * into overall rates and a range of ratios.
 */
#include "bench/ThreadRunner.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/orb/MinorCodeNames.h"

namespace ZV_BenchDriver {

long run_threads(int threads, double seconds, long total, const ThreadOp& op, double& elapsed) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  // The alignment gives each counter 64 bytes of its own, so threads storing their results do not
  // contend for one cache line.
  struct alignas(64) Count {
    long n = 0;
  };
  std::vector<Count> counts(static_cast<std::size_t>(threads));
  std::mutex error_mutex;
  std::string error;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // -1 means no quota, so only `stop` ends the thread. Otherwise the remainder goes to the first
    // threads: 10 operations on 4 threads are shared as 3, 3, 2, 2.
    const long quota = seconds > 0 ? -1 : total / threads + (t < total % threads ? 1 : 0);
    pool.emplace_back([&, t, quota] {
      // The thread is known to omniORB for its whole run, as an ORB's own
      // worker threads are. A thread omniORB does not know gets a dummy
      // omni_thread made and deleted around every colocated call.
      omni_thread::ensure_self known_to_omniorb;
      // The clock starts only when every thread has reported here, which keeps thread creation out
      // of the measured time.
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      try {
        long n = 0;
        // `stop` is checked between operations, so one already running is finished and counted.
        while (!stop.load(std::memory_order_relaxed) && (quota < 0 || n < quota)) {
          op(t);
          ++n;
        }
        counts[static_cast<std::size_t>(t)].n = n;
      } catch (const CORBA::Exception& e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        // Only the first error is kept; later ones are often just its consequences.
        if (error.empty()) error = ZV_CORBA::describe_exception(e);
        stop = true;
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (error.empty()) error = e.what();
        stop = true;
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  for (std::thread& th : pool) th.join();
  // Taken after the joins, so it includes the operations that were still running at the stop and
  // matches the counts.
  elapsed = seconds_since(start);
  if (!error.empty()) throw std::runtime_error(error);
  long done = 0;
  for (const Count& c : counts) done += c.n;
  return done;
}

RateResult measure_rates(int threads, double seconds, int rounds, const ThreadOp& op,
                         const ThreadOp& baseline, int baseline_threads) {
  if (baseline_threads <= 0) baseline_threads = threads;
  double elapsed;
  run_threads(threads, std::min(seconds, 0.2), 0, op, elapsed);  // warm-up: connections, threads
  run_threads(baseline_threads, std::min(seconds, 0.2), 0, baseline, elapsed);
  double ops = 0, ops_time = 0, base = 0, base_time = 0;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double t_op, t_base;
    long n_op, n_base;
    // Switching the order each round keeps a slow drift of the machine from favouring one side.
    if (r % 2 == 0) {
      n_op = run_threads(threads, seconds, 0, op, t_op);
      n_base = run_threads(baseline_threads, seconds, 0, baseline, t_base);
    } else {
      n_base = run_threads(baseline_threads, seconds, 0, baseline, t_base);
      n_op = run_threads(threads, seconds, 0, op, t_op);
    }
    ops += static_cast<double>(n_op);
    ops_time += t_op;
    base += static_cast<double>(n_base);
    base_time += t_base;
    ratios.push_back((static_cast<double>(n_op) / t_op) / (static_cast<double>(n_base) / t_base));
  }
  RateResult r;
  // Uses totals, not the mean of the round ratios. With equal times, 100 and 300 operations
  // against 100 and 200 give 400/300 = 1.333, with a range of 1.0 to 1.5.
  r.rate = ops / ops_time;
  r.baseline_rate = base / base_time;
  r.ratio = r.rate / r.baseline_rate;
  // Needs at least one round, as an empty list has no smallest element.
  r.lo = *std::min_element(ratios.begin(), ratios.end());
  r.hi = *std::max_element(ratios.begin(), ratios.end());
  return r;
}

}  // namespace ZV_BenchDriver
