// ZV_StopSignals: SIGINT and SIGTERM as requests to stop, taken by a thread
// that waits for them instead of by a signal handler (which may call almost
// nothing, an ORB least of all).
#ifndef ZV_PLATFORM_BASE_STOP_SIGNALS_H
#define ZV_PLATFORM_BASE_STOP_SIGNALS_H

#include <signal.h>

#include <chrono>

namespace ZV_StopSignals {

// The set of SIGINT and SIGTERM.
sigset_t signals();

// Blocks both in the calling thread. Called in main before any thread
// exists, every thread (omniORB's too) inherits the mask, so that only a
// waiter below receives them.
void block();

// Waits until one of them arrives and returns it; restarts when
// interrupted. The caller has blocked them.
int wait();

// As wait, for at most `limit`; 0 when it passed without a signal.
int wait_for(std::chrono::milliseconds limit);

}  // namespace ZV_StopSignals

#endif
