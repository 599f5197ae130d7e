#include "bench/LiveServices.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/ThreadRunner.h"
#include "bench/TransactionOps.h"

namespace ZV_BenchDriver {

// The live services' time-out tick in milliseconds, as configured.
long tick_ms(const BenchOptions& o) {
  if (o.live_tick_ms > 0) return o.live_tick_ms;
  long ms = 1000;
  for (const std::string& s : o.service_sets) {
    if (s.rfind(std::string(kTickKey) + "=", 0) == 0) {
      ms = std::strtol(s.c_str() + std::strlen(kTickKey) + 1, nullptr, 0);
    }
  }
  return ms;
}

// Creates `n` transactions with time-out `timeout` in `s` and leaves them
// open, on options.create_threads threads. Returns the seconds it took.
double create_live(const BenchOptions& o, const BenchService& s, long n, unsigned long timeout) {
  double elapsed = 0;
  run_threads(o.create_threads, 0, n, [&](int) {
    CosTransactions::Control_var control = s.factory()->create(static_cast<CORBA::ULong>(timeout));
  }, elapsed);
  return elapsed;
}

// Warm-up with as many threads as the creation uses, so that the service's
// connection threads, its time-out thread and its registry exist before it
// is measured.
void warm_up_service(const BenchOptions& o, const BenchService& s) {
  double elapsed;
  run_threads(o.create_threads, 0, 100L * o.create_threads,
              [&](int) { create_commit(s, o.live_timeout); }, elapsed);
}

}  // namespace ZV_BenchDriver
