/*
 * Prints the benchmark table to standard output and works out the facts about the machine that
 * head it. header writes the run's setup and column titles, add prints a row at once and stores it
 * in m_rows, and summary walks those stored rows at the end, so it has to come after the last add.
 * The free functions fmt and spread_text turn numbers into the text that rows carry.
 */
#include "bench/Report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <omniORB4/CORBA.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

namespace ZV_BenchDriver {

// The format must take exactly one double. Results longer than 63 characters are cut to fit the
// buffer.
std::string fmt(const char* format, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

// For example, 0.98765 and 1.2 give "[0.988, 1.200]".
std::string spread_text(double lo, double hi) {
  return "[" + fmt("%.3f", lo) + ", " + fmt("%.3f", hi) + "]";
}

void Report::header(const BenchOptions& o) {
  std::printf("ots-vesk-bench: the transaction service against plain omniORB round trips\n");
  std::printf("Date:        %s\n", now_text().c_str());
  std::printf("CPU:         %u x %s\n", std::thread::hardware_concurrency(), cpu_model().c_str());
  std::printf("Kernel:      %s\n", kernel().c_str());
  std::printf("omniORB:     %s\n", omniORB::versionString());
  std::printf("Processes:   driver (client; hosts the participants), pid %d; service: %s\n",
              static_cast<int>(getpid()), o.service_program.c_str());
  std::printf("Transport:   IIOP on giop:tcp:127.0.0.1, both processes with "
              "-ORBverifyObjectExistsAndType 0,\n"
              "             one call per connection and -ORBmaxGIOPConnectionPerServer %d\n",
              o.connections());
  if (!o.orb_args.empty()) {
    std::string extra;
    for (const std::string& a : o.orb_args) extra += " " + a;
    std::printf("ORB options:%s (both processes)\n", extra.c_str());
  }
  std::printf("Counts:      latency %d rounds x %d; throughput %d rounds x %.2f s; live %d rounds x %d%s\n",
              o.rounds, o.iterations, o.throughput_rounds, o.seconds, o.live_rounds,
              o.live_iterations, o.quick ? " (--quick)" : "");
  std::printf("Ratio:       value / baseline, over all rounds; [low, high] of the single rounds\n");
  print_line();
  // These column widths must stay equal to those in add, or the titles no longer line up with the
  // rows.
  std::printf("%-46s %15s %15s %7s %-15s %s\n", "benchmark", "value", "baseline", "ratio",
              "rounds", "target");
  print_line();
  std::fflush(stdout);
}

void Report::section(const std::string& text) {
  std::printf("# %s\n", text.c_str());
  std::fflush(stdout);
}

void Report::add(const Row& row) {
  m_rows.push_back(row);
  std::string target = row.target;
  // An unset met means the row is held to no target, so it gets no verdict here and is left out of
  // the summary.
  if (row.met) target += *row.met ? "  met" : "  MISSED";
  std::printf("%-46s %15s %15s %7s %-15s %s\n", row.name.c_str(), row.value.c_str(),
              row.baseline.c_str(), row.ratio ? fmt("%.3f", *row.ratio).c_str() : "",
              row.spread.c_str(), target.c_str());
  if (!row.note.empty()) std::printf("    %s\n", row.note.c_str());
  std::fflush(stdout);
}

void Report::summary() {
  print_line();
  bool any = false;
  for (const Row& r : m_rows) {
    if (!r.met) continue;
    if (!any) std::printf("Targets:\n");
    any = true;
    // Shows the figure the target was judged on: the ratio, unless the row has none or sets
    // target_on_value, as a row with a limit in seconds does.
    std::printf("  %-8s %-46s %s (%s)\n", *r.met ? "met" : "MISSED", r.name.c_str(),
                r.ratio && !r.target_on_value ? fmt("ratio %.3f", *r.ratio).c_str()
                                              : r.value.c_str(),
                r.target.c_str());
  }
  std::fflush(stdout);
}

void Report::print_line() {
  // The fixed columns with their spaces take 103 characters, which leaves 15 under the target
  // heading.
  std::printf("%s\n", std::string(118, '-').c_str());
}

std::string Report::now_text() {
  const std::time_t t = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&t));
  return buf;
}

std::string Report::cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      // Steps over the colon and the space after it. The first match is returned, so one
      // processor's name stands for the whole machine.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string Report::kernel() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace ZV_BenchDriver
