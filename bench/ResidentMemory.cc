/*
 * Finds one figure in a process's status text by scanning it line by line.
 */
#include "bench/ResidentMemory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace ZV_BenchDriver {

long vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blanks and stops before the unit: "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace ZV_BenchDriver
