// ZV_Test::ChildProcess: a program started by a test, with its standard
// output read line by line. The destructor kills it (by its pid) if it is
// still running, so that no test leaves a process behind.
#ifndef ZV_TESTS_SUPPORT_CHILD_PROCESS_H
#define ZV_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ZV_Test {

// A child's limit on open files (RLIMIT_NOFILE), set between fork and
// exec; 0 and 0 leave the test's own.
struct FileLimit {
  unsigned long soft = 0;
  unsigned long hard = 0;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]). Standard error goes to
  // `stderr_path` when given, else to the test's own standard error. Its
  // standard input is a pipe that stays open until close_stdin() or the
  // destructor, so a child can take end of input as its signal to stop.
  // With `death_signal` (not 0) the child gets that signal when the thread
  // that started it ends, so that a program with no such signal of its own
  // (the daemon) does not outlive a parent killed outright.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& stderr_path = "", FileLimit files = {},
               int death_signal = 0);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // The next line of standard output (without its newline), or nothing when
  // the time runs out or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Sends `signal` to the process.
  void signal(int signal);

  // Waits for the process to end. Returns its exit status (128 + signal
  // number when a signal ended it), or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // SIGKILL and reap, if still running.
  void kill();

  // Closes the child's standard input.
  void close_stdin();

  // Writes `line` and a newline to the child's standard input. Returns
  // false when it could not (the input is closed or the child is gone); a
  // child that is gone raises no SIGPIPE in the caller.
  bool write_line(const std::string& line);

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  int m_stdin = -1;
  std::string m_buffer;
  bool m_eof = false;
  bool m_reaped = false;
  int m_status = 0;
};

}  // namespace ZV_Test

#endif
