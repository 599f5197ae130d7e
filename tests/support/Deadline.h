// ZV_Test::left_ms: what is left of a deadline, for poll() and timed waits
// in the tests' own clients.
#ifndef ZV_TESTS_SUPPORT_DEADLINE_H
#define ZV_TESTS_SUPPORT_DEADLINE_H

#include <chrono>

namespace ZV_Test {

// Milliseconds until `deadline` on the steady clock; 0 once it has passed.
inline int left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace ZV_Test

#endif
