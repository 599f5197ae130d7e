// The pause point of platform/base/CrashPoint.h: "NAME:DIR" pauses the
// first reach only, "NAME:DIR:every" pauses every reach, each one a line of
// DIR/NAME.reached, until DIR/NAME.go exists. The variable is read once per
// process, so each case runs in a child made with fork.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

long lines_of(const std::string& path) {
  const std::string text = ZV_Test::read_file(path);
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// A child that arms `setting` and reaches "p" on `threads` threads at
// once (and "q", not armed, once), then exits 0.
pid_t start_child(const std::string& setting, int threads) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  ::setenv("ZV_OTS_VESK_PAUSE_POINT", setting.c_str(), 1);
  ZV_OTS_Vesk_CrashPoint::reach("q");
  std::vector<std::thread> reaching;
  for (int t = 0; t < threads; ++t) reaching.emplace_back([] { ZV_OTS_Vesk_CrashPoint::reach("p"); });
  for (std::thread& t : reaching) t.join();
  _exit(0);
}

// The child's exit status within 10 s, or -1 (it is then killed).
int wait_for(pid_t pid) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (Clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Kills the child by its pid at the end of a test that failed early.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

bool still_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Waits up to 10 s for `path` to have `n` lines.
bool wait_lines(const std::string& path, long n) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (lines_of(path) < n && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines_of(path) == n;
}

TEST(PausePoint, EveryReachPausesAndIsALineUntilTheGoFile) {
  ZV_Test::TempDir dir;
  const pid_t pid = start_child("p:" + dir.path() + ":every", 3);
  ChildGuard guard{pid};
  ASSERT_TRUE(wait_lines(dir.file("p.reached"), 3));
  // All three wait: the child has not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(still_running(pid));
  EXPECT_EQ(lines_of(dir.file("p.reached")), 3);
  dir.write("p.go", "");
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(ZV_Test::read_file(dir.file("q.reached")), "");
}

TEST(PausePoint, WithoutEveryOnlyTheFirstReachPauses) {
  ZV_Test::TempDir dir;
  const pid_t pid = start_child("p:" + dir.path(), 3);
  ChildGuard guard{pid};
  ASSERT_TRUE(wait_lines(dir.file("p.reached"), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(still_running(pid));  // the first one waits
  EXPECT_EQ(lines_of(dir.file("p.reached")), 1);
  dir.write("p.go", "");
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(lines_of(dir.file("p.reached")), 1);
}

}  // namespace
