// ZV_Test::eventually: waits for a condition that another process or
// thread brings about. An object that deactivates itself in an upcall
// leaves the POA just after its reply, and events reach their file a little
// after the call that caused them, so such things are awaited rather than
// checked at once.
#ifndef ZV_TESTS_SUPPORT_EVENTUALLY_H
#define ZV_TESTS_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace ZV_Test {

// Calls `done` every `poll` until it returns true (true) or `limit` has
// passed (false). `done` runs on the calling thread.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace ZV_Test

#endif  // ZV_TESTS_SUPPORT_EVENTUALLY_H
