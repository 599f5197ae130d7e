/*
 * Turns SIGINT and SIGTERM into values returned by ordinary calls. One signal set serves both the
 * blocking and the waiting, so block() has to come first for the waits to receive them.
 */
#include "platform/base/StopSignals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace ZV_StopSignals {

sigset_t signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void block() {
  const sigset_t set = signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait() {
  const sigset_t set = signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

int wait_for(std::chrono::milliseconds limit) {
  const sigset_t set = signals();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline is fixed before the loop, so an interrupted wait resumes with what remains:
    // 1500 ms left becomes 1 s and 500000000 ns.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

}  // namespace ZV_StopSignals
