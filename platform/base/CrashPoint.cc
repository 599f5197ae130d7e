#include "platform/base/CrashPoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct Armed {
  std::string name;  // "" when no point is armed
  long at = 1;       // the reach that dies
  std::atomic<long> reached{0};
};

Armed& armed() {
  static Armed* a = [] {
    auto* x = new Armed;
    if (const char* v = std::getenv("ZV_OTS_VESK_CRASH_POINT")) {
      std::string s = v;
      const auto colon = s.find(':');
      if (colon != std::string::npos) {
        x->at = std::max(1L, std::strtol(s.c_str() + colon + 1, nullptr, 10));
        s.resize(colon);
      }
      x->name = s;
    }
    return x;
  }();
  return *a;
}

// The armed pause point: "NAME:DIR" or "NAME:DIR:every" in
// ZV_OTS_VESK_PAUSE_POINT.
struct Paused {
  std::string name;  // "" when none is armed
  std::string dir;
  bool every = false;  // every reach pauses, not only the first
  std::atomic<bool> done{false};
};

Paused& paused() {
  static Paused* p = [] {
    auto* x = new Paused;
    if (const char* v = std::getenv("ZV_OTS_VESK_PAUSE_POINT")) {
      std::string s = v;
      const std::string every = ":every";
      if (s.size() > every.size() && s.compare(s.size() - every.size(), every.size(), every) == 0) {
        x->every = true;
        s.resize(s.size() - every.size());
      }
      const auto colon = s.find(':');
      if (colon != std::string::npos && colon > 0) {
        x->name = s.substr(0, colon);
        x->dir = s.substr(colon + 1);
      }
    }
    return x;
  }();
  return *p;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A reach of the pause point (the first one, or each with ":every") says
// so in a file and waits, at most two minutes, for the test's file that
// lets it go on.
void pause_at(const char* name) {
  Paused& p = paused();
  if (p.name.empty() || p.name != name) return;
  if (!p.every && p.done.exchange(true)) return;
  const std::string reached = p.dir + "/" + p.name + ".reached";
  if (p.every) {
    // One write of one line with O_APPEND: concurrent reaches never mix.
    const int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char line[] = "reached\n";
      const ssize_t written = ::write(fd, line, sizeof line - 1);
      (void)written;
      ::close(fd);
    }
  } else {
    std::ofstream(reached) << "reached\n";
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!exists(p.dir + "/" + p.name + ".go") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool ZV_OTS_Vesk_CrashPoint::due(const char* name) {
  Armed& a = armed();
  return !a.name.empty() && a.name == name && a.reached.load() + 1 >= a.at;
}

void ZV_OTS_Vesk_CrashPoint::reach(const char* name) {
  pause_at(name);
  Armed& a = armed();
  if (a.name.empty() || a.name != name) return;
  if (a.reached.fetch_add(1) + 1 >= a.at) _exit(kExitStatus);
}
