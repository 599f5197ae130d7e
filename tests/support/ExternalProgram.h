// ZV_Test: programs from Debian that some integration tests drive
// (prometheus, promtool, chromium). In CI they are installed, and a test
// that misses one fails; on a developer's machine it may skip, saying so.
#ifndef ZV_TESTS_SUPPORT_EXTERNAL_PROGRAM_H
#define ZV_TESTS_SUPPORT_EXTERNAL_PROGRAM_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LoopbackPort.h"

namespace ZV_Test {

// Whether `path` is an executable file.
bool program_available(const std::string& path);
// Whether the tests run in CI (the environment variable CI is "true").
bool running_in_ci();

}  // namespace ZV_Test

// Skips the test (locally) or fails it (in CI) when `path` is missing.
#define ZV_REQUIRE_PROGRAM(path)                                                    \
  do {                                                                              \
    if (!::ZV_Test::program_available(path)) {                                      \
      if (::ZV_Test::running_in_ci()) FAIL() << (path) << " is not installed";      \
      GTEST_SKIP() << (path) << " is not installed (Debian package; make deps)";    \
    }                                                                               \
  } while (0)

#endif
