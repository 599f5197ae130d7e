#include "tests/support/PreloadedFaults.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/preload/LogFaultPreload.h"

namespace ZV_Test {

std::string PreloadedFaults::library() { return ZV_TEST_LOG_FAULT_PRELOAD; }

PreloadedFaults::PreloadedFaults(const std::string& dir, const Plan& plan, std::string counts_file)
    : m_counts_file(std::move(counts_file)) {
  namespace P = LogFaultPreload;
  set(P::kDir, dir);
  set(P::kCall, plan.call);
  set(P::kAfter, std::to_string(plan.after));
  set(P::kErrno, plan.error);
  set(P::kCounts, m_counts_file);
  const char* preload = std::getenv("LD_PRELOAD");
  set("LD_PRELOAD", library() + (preload && *preload ? ":" + std::string(preload) : ""));
  const char* asan = std::getenv("ASAN_OPTIONS");
  set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                          "verify_asan_link_order=0");
}

PreloadedFaults::~PreloadedFaults() { restore(); }

void PreloadedFaults::restore() {
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  m_saved.clear();
}

void PreloadedFaults::set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

long PreloadedFaults::count(const std::string& name) const {
  std::ifstream in(m_counts_file);
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

}  // namespace ZV_Test
