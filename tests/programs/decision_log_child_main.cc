// decision_log_child: a process that uses a file decision log the way a
// coordinator does, for the tests of what the log holds after the process
// dies and of who may own its folder.
//
//   decision_log_child force DIR THREADS COUNT [CRASH_POINT]
//     Sets ZV_OTS_VESK_CRASH_POINT to CRASH_POINT (log/CrashPoint.h) when
//     given, opens the log in DIR and has THREADS threads force COUNT
//     decision records each, keys "tT-I", printing "forced KEY" (flushed)
//     after each force() returns; then "done" and exit 0. At the crash
//     point the process dies with CrashPoint's status, mid-way.
//   decision_log_child hold DIR
//     Opens the log in DIR, prints "open", and keeps it open until its
//     standard input ends; exit 0. When the folder is in use it prints
//     "in_use" and exits 3.
// Any other failure: the error on standard error, exit 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/FileDecisionLog.h"

namespace {

std::mutex g_print;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int force_mode(const std::string& dir, int threads, int count) {
  ZV_OTS_Vesk_FileDecisionLogOptions options;
  options.dir = dir;
  options.segment_bytes = 4096;  // roll over often, so crashes meet new segments too
  ZV_OTS_Vesk_FileDecisionLog log(options);
  log.open();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&log, t, count] {
      for (int i = 0; i < count; ++i) {
        ZV_OTS_Vesk_LogRecord r;
        r.key = "t" + std::to_string(t) + "-" + std::to_string(i);
        r.payload = "participants of " + r.key;
        log.force(r);
        say("forced " + r.key);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  say("done");
  return 0;
}

int hold_mode(const std::string& dir) {
  ZV_OTS_Vesk_FileDecisionLogOptions options;
  options.dir = dir;
  ZV_OTS_Vesk_FileDecisionLog log(options);
  try {
    log.open();
  } catch (const ZV_OTS_Vesk_DecisionLogError& e) {
    if (e.kind() != ZV_OTS_Vesk_DecisionLogError::Kind::in_use) throw;
    say("in_use");
    return 3;
  }
  say("open");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "force") {
      if (args.size() >= 5) ::setenv("ZV_OTS_VESK_CRASH_POINT", args[4].c_str(), 1);
      return force_mode(args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 2 && args[0] == "hold") return hold_mode(args[1]);
    std::fprintf(stderr, "usage: decision_log_child force DIR THREADS COUNT [CRASH_POINT] | hold DIR\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decision_log_child: %s\n", e.what());
    return 2;
  }
}
