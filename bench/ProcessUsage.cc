/*
 * Reads a process's CPU time from its stat file under /proc and adds up the context switches of
 * its threads.
 */
#include "bench/ProcessUsage.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ZV_BenchDriver {

// If stat cannot be read the CPU times keep their defaults, but a missing task directory makes
// directory_iterator throw.
ProcessUsage process_usage(pid_t pid) {
  ProcessUsage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold
    // spaces: state is field 3, utime 14 and stime 15.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
      // Skipping the parenthesis and the space after it puts the state first, which is why the
      // loop counts from 3.
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) u.user_seconds = std::strtod(f.c_str(), nullptr) / tick;
        if (i == 15) u.system_seconds = std::strtod(f.c_str(), nullptr) / tick;
      }
    }
  }
  // Linux keeps these counters per thread, so each task's status is read; threads that have
  // already ended are not included.
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/task")) {
    std::ifstream in(entry.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return u;
}

}  // namespace ZV_BenchDriver
