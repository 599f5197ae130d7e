/*
 * Checks execute permission with access(), and takes CI as true only on the exact text, so "1"
 * does not count.
 */
#include "tests/support/ExternalProgram.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ZV_Test {

bool program_available(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace ZV_Test
