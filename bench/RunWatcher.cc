#include "bench/RunWatcher.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/base/StopSignals.h"

namespace ZV_BenchDriver {

namespace {

// The pids of the running services, for the watcher below (it runs on its
// own thread and may not take locks that the main thread holds).
std::array<std::atomic<pid_t>, 8> g_children{};

[[noreturn]] void kill_children_and_exit(int status) {
  for (auto& slot : g_children) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

void remember_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

void forget_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

// SIGINT, SIGTERM and the time limit end the run: the services are killed
// by their pids and the driver exits. The signals must be blocked in every
// thread (main does it before any thread exists).
void start_watcher(long max_seconds) {
  std::thread([max_seconds] {
    const int sig = ZV_StopSignals::wait_for(std::chrono::seconds(max_seconds));
    if (sig == 0) {
      std::fprintf(stderr, "ots-vesk-bench: time limit of %ld s reached, stopping\n", max_seconds);
      kill_children_and_exit(3);
    }
    std::fprintf(stderr, "ots-vesk-bench: interrupted\n");
    kill_children_and_exit(128 + sig);
  }).detach();
}


}  // namespace ZV_BenchDriver
