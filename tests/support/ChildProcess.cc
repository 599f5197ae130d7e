/*
 * Starts a program with fork and execv, with one pipe to its standard input and one from its
 * standard output, and manages it until it is reaped. Output goes through m_buffer, from which
 * read_line cuts one line per call. Once wait has reaped the process, m_reaped keeps its status
 * for later calls and stops further signals to a pid the system may have given to another process.
 * Destruction closes the input, kills and reaps the child, then closes the output.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ZV_Test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stderr_path, FileLimit files,
                           int death_signal) {
  int fds[2];
  int in[2];
  // Close-on-exec keeps these ends out of other programs the test starts; the copies dup2 makes in
  // the child lack the flag and so survive execv.
  if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork, because in the child of a multithreaded process memory allocation may
  // deadlock on a lock another thread held.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    // A parent gone before the signal was set sends none.
    if (death_signal != 0 && (prctl(PR_SET_PDEATHSIG, death_signal) != 0 || getppid() != parent)) {
      _exit(125);
    }
    // The child: signals unblocked whatever the test's threads had.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    dup2(fds[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    if (!stderr_path.empty()) {
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    if (files.soft != 0 || files.hard != 0) {
      const rlimit limit{files.soft, files.hard};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read_line would never see the end of the
  // output.
  close(fds[1]);
  close(in[0]);
  m_stdout = fds[0];
  m_stdin = in[1];
}

void ChildProcess::close_stdin() {
  if (m_stdin >= 0) close(m_stdin);
  m_stdin = -1;
}

bool ChildProcess::write_line(const std::string& line) {
  if (m_stdin < 0) return false;
  const std::string text = line + "\n";
  // SIGPIPE blocked on this thread while writing; one raised by this write
  // is taken back before the mask is restored.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  std::size_t done = 0;
  // A pipe may take only part of the text, so the loop goes on from what was written.
  while (done < text.size()) {
    const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ok && errno == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  kill();
  if (m_stdout >= 0) close(m_stdout);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  // One deadline for the whole call, so output arriving without a newline cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return line;
    }
    // Tested after the buffer, so whole lines received before the end are still handed out.
    if (m_eof) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{m_stdout, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(m_stdout, buf, sizeof buf);
    if (n <= 0) {
      m_eof = true;
    } else {
      m_buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
}

void ChildProcess::signal(int sig) {
  if (!m_reaped && m_pid > 0) ::kill(m_pid, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (m_reaped) return m_status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_reaped = true;
      // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (m_reaped || m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  // Allows up to ten seconds for the reaping, without which the dead child would stay a zombie.
  wait(std::chrono::seconds(10));
}

}  // namespace ZV_Test
