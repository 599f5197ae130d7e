/*
 * Turns the command line into a BenchOptions in two passes: the first looks for --quick and lays
 * down the small counts, the second applies the other arguments from left to right over them.
 * Apart from the flags without a value and the -ORB pairs, an argument must have the form
 * --flag=value. Numbers pass through to_long or to_double, which throw std::invalid_argument on
 * bad text, and many counts are then raised to at least 1. For a repeated flag the last value
 * wins, while --set and -ORB options accumulate.
 */
#include "bench/BenchOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ZV_BenchDriver {

// The defaults quoted in this text are written by hand. The values in force are the initializers
// of BenchOptions and those in apply_quick, so a change there needs one here too.
const char* const kUsage =
    "usage: ots-vesk-bench [options] [-ORBxxx VALUE ...]\n"
    "  --benchmarks=a,b,...     run these, in this order (default: all; see --list)\n"
    "  --list                   list the benchmarks and exit\n"
    "  --quick                  a smoke run of a few seconds with small counts\n"
    "  --rounds=N               latency: alternating rounds (default 10)\n"
    "  --iterations=N           latency: operations per round and side (default 1000)\n"
    "  --warmup=N               latency: operations before measuring (default 200)\n"
    "  --chunk=N                latency: operations in a row before switching between the\n"
    "                           measured side and the baseline (default 10)\n"
    "  --threads=1,2,4,8        throughput: client thread counts\n"
    "  --seconds=X              throughput: seconds per phase (default 1)\n"
    "  --throughput-rounds=N    throughput: alternating rounds (default 3)\n"
    "  --live=0,10000,100000    live transactions: the levels (the first is the reference)\n"
    "  --live-iterations=N      create+commit per round and side (default 2000)\n"
    "  --live-rounds=N          alternating rounds per level (default 5)\n"
    "  --create-threads=N       threads that create the live transactions (default 4)\n"
    "  --live-timeout=S         time-out of the live transactions, seconds (default 3600)\n"
    "  --short-timeout=S        time-out measured by live_short, seconds (default 60)\n"
    "  --short-iterations=N     live_short: create+commit per round and side (default 40)\n"
    "  --settle-ms=MS           wait after creating live transactions before measuring\n"
    "                           (default: 2.5 periods of the service's time-out tick)\n"
    "  --burst=N                live_burst: live transactions made within one tick (10000)\n"
    "  --live-tick-ms=MS        time-out tick of the live services (default: theirs, 1000;\n"
    "                           --quick: 100)\n"
    "  --count-iterations=N     transactions whose round trips are counted (default 20)\n"
    "  --trace=N                trace N transactions of each kind at omniORB trace level 25\n"
    "                           on standard error (GIOP messages as the driver sees them)\n"
    "  --max-seconds=S          time limit of the whole run (default 600)\n"
    "  --service-program=PATH   the service process (default: the one built alongside)\n"
    "  --java-dir=PATH          the Maven project of the Java peer (default: bench/java of\n"
    "                           the sources)\n"
    "  --java-rounds=N          inprocess: alternating rounds against the Java peer (default 5)\n"
    "  --recovery=N             recovery: decisions in doubt at the restart (default 1000;\n"
    "                           --quick: 100)\n"
    "  --recovery-threads=N     recovery: client threads that make them (default 500)\n"
    "  --set=KEY=VALUE          a configuration override for the service's plug-in\n"
    "  -ORBxxx VALUE            an omniORB option for both processes\n";

namespace {

// Keeps empty pieces and returns at least one element: "a,,b" gives "a", "" and "b", and an empty
// string gives one empty piece. A stray comma in a list of numbers is therefore refused by to_long
// rather than skipped.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    // For the last piece `end` is npos, so the count is larger than what remains and substr stops
    // at the end of the string.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

long to_long(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so "12x" leaves `end` on the x and is
  // refused. Empty text leaves `end` on the terminator and needs its own test.
  if (v.empty() || *end != '\0' || n < 0) throw std::invalid_argument(flag + ": not a count: " + v);
  return n;
}

double to_double(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const double x = std::strtod(v.c_str(), &end);
  // Written as !(x > 0) rather than x <= 0 so that NaN, which compares false with everything, is
  // refused along with zero and negative values.
  if (v.empty() || *end != '\0' || !(x > 0)) throw std::invalid_argument(flag + ": not a positive number: " + v);
  return x;
}

// Replaces only the counts listed here; the thread counts, the chunk and the time-outs keep their
// defaults. It must run before the other flags are applied, or it would overwrite them.
void apply_quick(BenchOptions& o) {
  o.quick = true;
  o.rounds = 2;
  o.iterations = 100;
  o.warmup = 20;
  o.seconds = 0.2;
  o.throughput_rounds = 1;
  o.java_rounds = 1;
  o.live = {0, 1000, 5000};
  o.live_iterations = 100;
  o.live_rounds = 2;
  o.short_iterations = 20;
  o.burst = 1000;
  o.live_tick_ms = 100;  // so that the live transactions age past a tick quickly
  o.count_iterations = 5;
  o.recovery = 100;
  o.max_seconds = 120;
}


}  // namespace

BenchOptions parse_options(int argc, char** argv, bool& list_only) {
  BenchOptions o;
  list_only = false;
  // With "--rounds=5 --quick" this pass sets 2 rounds and 100 iterations, and the next one raises
  // the rounds to 5 and leaves the iterations at 100.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) apply_quick(o);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") continue;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--list") {
      // Parsing goes on after --list, so a malformed argument behind it still throws.
      list_only = true;
      continue;
    }
    if (a.rfind("-ORB", 0) == 0) {
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
      o.orb_args.push_back(a);
      // Taking the value here moves `i` past it, so a value that itself starts with a dash is not
      // read as a flag.
      o.orb_args.push_back(argv[++i]);
      continue;
    }
    // The first '=' separates flag and value; later ones stay in the value. "--set=a=b" gives the
    // flag "--set" and the value "a=b".
    const std::size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      throw std::invalid_argument("unknown argument " + a);
    }
    const std::string flag = a.substr(0, eq);
    const std::string v = a.substr(eq + 1);
    if (flag == "--benchmarks") {
      o.benchmarks = split(v, ',');
    } else if (flag == "--rounds") {
      // Zero is raised to 1 here and in the similar branches below, so that at least one round or
      // operation is asked for.
      o.rounds = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--iterations") {
      o.iterations = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--warmup") {
      // Not raised to 1: zero is a valid choice and means no warm-up.
      o.warmup = static_cast<int>(to_long(flag, v));
    } else if (flag == "--chunk") {
      o.chunk = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--settle-ms") {
      // Zero means no wait. The default of -1, which derives the wait from the tick, cannot be
      // given on the command line because to_long refuses negative numbers.
      o.settle_ms = to_long(flag, v);
    } else if (flag == "--short-iterations") {
      o.short_iterations = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--live-tick-ms") {
      // Zero selects the service's own tick, which also undoes the 100 ms that --quick sets.
      o.live_tick_ms = to_long(flag, v);
    } else if (flag == "--burst") {
      o.burst = std::max(1L, to_long(flag, v));
    } else if (flag == "--threads") {
      // The given list replaces the default one instead of extending it. Its order and duplicates
      // are kept, unlike those of --live.
      o.threads.clear();
      for (const std::string& t : split(v, ',')) {
        o.threads.push_back(static_cast<int>(std::max(1L, to_long(flag, t))));
      }
    } else if (flag == "--seconds") {
      o.seconds = to_double(flag, v);
    } else if (flag == "--throughput-rounds") {
      o.throughput_rounds = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--live") {
      o.live.clear();
      for (const std::string& n : split(v, ',')) o.live.push_back(to_long(flag, n));
      // Context::live_services only ever adds transactions, so the levels must ascend. Sorting
      // also brings equal levels together, which std::unique needs: 5000,0,5000 becomes 0,5000.
      std::sort(o.live.begin(), o.live.end());
      o.live.erase(std::unique(o.live.begin(), o.live.end()), o.live.end());
    } else if (flag == "--live-iterations") {
      o.live_iterations = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--live-rounds") {
      o.live_rounds = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--create-threads") {
      o.create_threads = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--live-timeout") {
      o.live_timeout = static_cast<unsigned long>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--short-timeout") {
      o.short_timeout = static_cast<unsigned long>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--count-iterations") {
      o.count_iterations = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--trace") {
      o.trace_iterations = static_cast<int>(to_long(flag, v));
    } else if (flag == "--max-seconds") {
      o.max_seconds = std::max(1L, to_long(flag, v));
    } else if (flag == "--service-program") {
      o.service_program = v;
    } else if (flag == "--java-dir") {
      o.java_dir = v;
    } else if (flag == "--java-rounds") {
      o.java_rounds = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--recovery") {
      o.recovery = std::max(1L, to_long(flag, v));
    } else if (flag == "--recovery-threads") {
      o.recovery_threads = static_cast<int>(std::max(1L, to_long(flag, v)));
    } else if (flag == "--set") {
      // Only the presence of '=' is checked; the key goes to the service as it is.
      if (v.find('=') == std::string::npos) throw std::invalid_argument("--set needs KEY=VALUE");
      o.service_sets.push_back(v);
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (o.live.empty()) o.live.push_back(0);
  return o;
}

}  // namespace ZV_BenchDriver
