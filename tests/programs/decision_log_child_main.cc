// decision_log_child: a process that uses a file decision log the way a
// coordinator does, for the tests of what the log holds after the process
// dies and of who may own its folder.
//
//   decision_log_child force DIR THREADS COUNT [CRASH_POINT]
//     Sets ZV_OTS_VESK_CRASH_POINT to CRASH_POINT
//     (platform/base/CrashPoint.h) when given, opens the log in DIR and
//     has THREADS threads force COUNT decision records each, keys "tT-I", printing "forced KEY" (flushed)
//     after each force() returns; then "done" and exit 0. At the crash
//     point the process dies with CrashPoint's status, mid-way.
//   decision_log_child hold DIR
//     Opens the log in DIR, prints "open", and keeps it open until its
//     standard input ends; exit 0. When the folder is in use it prints
//     "in_use" and exits 3.
//   decision_log_child frames DIR
//     For the log in DIR, which no process holds: prints "frame OFFSET END
//     TYPE KEY" (KEY in hex) for each record of its last segment, then
//     "done", exit 0.
//   decision_log_child cuts DIR WORK
//     The frame lines as above; then, for
//     every length CUT from 0 to that segment's size, copies DIR to WORK
//     with the last segment cut to CUT, opens the copy as a coordinator does
//     at start (a torn end is dropped and the file truncated) and prints
//     "cut CUT torn BYTES live TYPE:KEY ..." (the records open() gives back,
//     in order) or "cut CUT error MESSAGE"; then "done", exit 0.
// Any other failure: the error on standard error, exit 2.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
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

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(digits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    out.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

// Prints the frame lines of the last segment in `dir`; its name in `last`
// and its size in `size`.
void print_frames(const std::string& dir, std::string& last, std::uint64_t& size) {
  namespace fs = std::filesystem;
  using Log = ZV_OTS_Vesk_FileDecisionLog;
  const std::vector<Log::Found> found = Log::read_all(dir);
  last.clear();
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("segment-", 0) == 0 && name > last) last = name;
  }
  if (last.empty()) throw std::runtime_error("no segment in " + dir);
  size = fs::file_size(dir + "/" + last);
  std::vector<const Log::Found*> frames;
  for (const Log::Found& f : found) {
    if (f.segment == last) frames.push_back(&f);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint64_t end = i + 1 < frames.size() ? frames[i + 1]->offset : size;
    say("frame " + std::to_string(frames[i]->offset) + " " + std::to_string(end) + " " +
        ZV_OTS_Vesk_log_record_type_name(frames[i]->record.type) + " " + hex(frames[i]->record.key));
  }
}

int cuts_mode(const std::string& dir, const std::string& work) {
  namespace fs = std::filesystem;
  using Log = ZV_OTS_Vesk_FileDecisionLog;
  std::string last;
  std::uint64_t size = 0;
  print_frames(dir, last, size);
  const std::string copy = work + "/cut";
  for (std::uint64_t cut = 0; cut <= size; ++cut) {
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "LOCK") fs::copy(e.path(), fs::path(copy) / e.path().filename());
    }
    fs::resize_file(copy + "/" + last, cut);
    std::string line = "cut " + std::to_string(cut);
    try {
      ZV_OTS_Vesk_FileDecisionLogOptions options;
      options.dir = copy;
      Log log(options);
      const ZV_OTS_Vesk_LogRecovery recovery = log.open();
      line += " torn " + std::to_string(log.stats().torn_bytes_dropped) + " live";
      for (const ZV_OTS_Vesk_LogRecord& r : recovery.records) {
        line += std::string(" ") + ZV_OTS_Vesk_log_record_type_name(r.type) + ":" + hex(r.key);
      }
    } catch (const ZV_OTS_Vesk_DecisionLogError& e) {
      line += std::string(" error ") + e.what();
    }
    say(line);
  }
  fs::remove_all(copy);
  say("done");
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
    if (args.size() == 3 && args[0] == "cuts") return cuts_mode(args[1], args[2]);
    if (args.size() == 2 && args[0] == "frames") {
      std::string last;
      std::uint64_t size = 0;
      print_frames(args[1], last, size);
      say("done");
      return 0;
    }
    std::fprintf(stderr,
                 "usage: decision_log_child force DIR THREADS COUNT [CRASH_POINT] | hold DIR | "
                 "frames DIR | cuts DIR WORK\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decision_log_child: %s\n", e.what());
    return 2;
  }
}
