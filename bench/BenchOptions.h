// The driver's command line: the counts of every benchmark, the service
// program, and the options passed on to both processes.
#ifndef ZV_BENCH_BENCH_OPTIONS_H
#define ZV_BENCH_BENCH_OPTIONS_H

#include <algorithm>
#include <string>
#include <vector>

#ifndef ZV_BENCH_SERVICE_PATH
#define ZV_BENCH_SERVICE_PATH "ots-vesk-bench-service"
#endif

#ifndef ZV_BENCH_JAVA_DIR
#define ZV_BENCH_JAVA_DIR "bench/java"
#endif

namespace ZV_BenchDriver {

struct BenchOptions {
  std::vector<std::string> benchmarks;  // empty: all, in table order
  int rounds = 10;              // latency: alternating rounds of value and baseline
  int iterations = 1000;        // latency: operations per round and side
  int warmup = 200;             // latency: operations before the first round, each side
  int chunk = 10;               // latency: operations in a row before switching sides
  std::vector<int> threads{1, 2, 4, 8};
  double seconds = 1.0;         // throughput: length of one phase
  int throughput_rounds = 3;    // throughput: alternating rounds per thread count
  std::vector<long> live{0, 10000, 100000};
  int live_iterations = 2000;   // create+commit per round and side
  int live_rounds = 5;
  int create_threads = 4;       // threads that create the live transactions
  unsigned long live_timeout = 3600;   // seconds; the live transactions' time-out
  unsigned long short_timeout = 60;    // seconds; live_short's measured transactions
  int short_iterations = 40;    // live_short: create+commit per round and side (each may walk
                                // every live record)
  long settle_ms = -1;          // wait after creating live transactions (-1: 2.5 ticks)
  long burst = 10000;           // live_burst: transactions created within one tick
  long live_tick_ms = 0;        // time-out tick of the live services (0: the service's own)
  int count_iterations = 20;    // transactions whose requests are counted
  int trace_iterations = 0;     // transactions traced at -ORBtraceLevel 25 (0: none)
  long max_seconds = 600;       // the whole run's time limit
  std::string service_program = ZV_BENCH_SERVICE_PATH;
  std::string java_dir = ZV_BENCH_JAVA_DIR;  // the Maven project of the Java peer
  int java_rounds = 5;          // inprocess: alternating rounds against the Java peer
  long recovery = 1000;         // recovery: decisions left in doubt for the restarted daemon
  int recovery_threads = 500;   // recovery: client threads that make them (and the live ones)
  std::vector<std::string> orb_args;      // -ORBxxx VALUE pairs for both processes
  std::vector<std::string> service_sets;  // --set KEY=VALUE for the service
  bool quick = false;

  int max_threads() const {
    int m = create_threads;
    for (int t : threads) m = std::max(m, t);
    return std::max(m, 1);
  }
  // Client side: at most this many connections to the service; service
  // side: as many back to the driver. Above every thread count used, so that
  // no call waits for a connection while one call per connection is kept.
  int connections() const { return max_threads() + 8; }
};

// The text of --help, also printed after a usage error.
extern const char* const kUsage;

// Parses argv (argv[0] is the program); --quick first sets the small
// counts, which later flags override whatever their position. Sets
// `list_only` for --list. With --help or -h it prints kUsage on standard
// output and exits the process with status 0. Throws std::invalid_argument
// on an unknown or malformed argument. The returned options are the
// caller's. Main thread, before other threads exist; no lock.
BenchOptions parse_options(int argc, char** argv, bool& list_only);

}  // namespace ZV_BenchDriver

#endif
