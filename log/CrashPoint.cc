/*
 * Kills the process at a point that the environment names: both functions compare their argument
 * with one setting, parsed on first use, and share its counter of reaches.
 */
#include "log/CrashPoint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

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
        // strtol gives 0 for text that is no number and max lifts it to 1, so "NAME:x" dies at the
        // first reach.
        x->at = std::max(1L, std::strtol(s.c_str() + colon + 1, nullptr, 10));
        s.resize(colon);
      }
      x->name = s;
    }
    return x;
  }();
  return *a;
}

}  // namespace

bool ZV_OTS_Vesk_CrashPoint::due(const char* name) {
  Armed& a = armed();
  return !a.name.empty() && a.name == name && a.reached.load() + 1 >= a.at;
}

void ZV_OTS_Vesk_CrashPoint::reach(const char* name) {
  Armed& a = armed();
  if (a.name.empty() || a.name != name) return;
  if (a.reached.fetch_add(1) + 1 >= a.at) _exit(kExitStatus);
}
