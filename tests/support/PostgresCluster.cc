#include "tests/support/PostgresCluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ZV_Test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPort = "5432";  // the socket's name only: no TCP

// The account the server runs as: "postgres" when we are root, else us.
struct RunAs {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs run_as() {
  RunAs r;
  if (geteuid() != 0) return r;
  const passwd* pw = getpwnam("postgres");
  if (!pw) throw std::runtime_error("running as root, and there is no user postgres");
  r.switch_user = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

// Starts `argv` as a child (as `who`, output to `log`), which gets
// `death_signal` when this thread's process ends. Returns its pid.
pid_t spawn(std::vector<std::string> args, const RunAs& who, const std::string& log,
            int death_signal) {
  std::vector<char*> argv;
  // The pointers refer into args, which is not changed after this, so they stay valid up to execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // On Linux the parent-death signal follows the thread that forked, so a cluster has to be made
  // on a thread that lives as long as it does.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // execv keeps the signal mask, so signals blocked in the calling thread would stay blocked in
    // the started program.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (who.switch_user) {
      // The user id goes last, because after it the process may no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(126);
    }
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent ended before prctl, the death signal never comes; a changed parent pid shows
    // that case.
    if (getppid() != parent) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `limit` for `pid` to end; its status, or -1 on time-out.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // waitpid fails when the child is no longer there to wait for; 0 counts that as ended,
    // distinct from -1 for a time-out.
    if (r < 0) return 0;
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string PostgresCluster::bin_dir() {
  const char* dir = std::getenv("ZV_POSTGRES_BIN");
  return dir && *dir ? dir : "/usr/lib/postgresql/15/bin";
}

bool PostgresCluster::available() {
  return access((bin_dir() + "/initdb").c_str(), X_OK) == 0 &&
         access((bin_dir() + "/postgres").c_str(), X_OK) == 0;
}

PostgresCluster::PostgresCluster() : PostgresCluster(Options{}) {}

PostgresCluster::PostgresCluster(Options options) {
  const RunAs who = run_as();
  m_data = m_dir.file("data");
  m_log = m_dir.file("server.log");
  if (who.switch_user && chown(m_dir.path().c_str(), who.uid, who.gid) != 0) {
    throw std::runtime_error("cannot hand " + m_dir.path() + " to postgres");
  }
  chmod(m_dir.path().c_str(), 0700);
  // The log file is made by us first, so that we can read it either way.
  { const int fd = open(m_log.c_str(), O_WRONLY | O_CREAT, 0644); if (fd >= 0) close(fd); }
  if (who.switch_user) chown(m_log.c_str(), who.uid, who.gid);

  const pid_t initdb = spawn({bin_dir() + "/initdb", "-D", m_data, "-U", "postgres",
                              "--auth=trust", "-E", "UTF8", "--no-sync", "--no-instructions"},
                             who, m_log, SIGKILL);
  const int status = wait_for(initdb, std::chrono::seconds(60));
  if (status == -1) {
    kill(initdb, SIGKILL);
    waitpid(initdb, nullptr, 0);
    throw std::runtime_error("initdb did not finish within 60 s:\n" + log());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("initdb failed:\n" + log());
  }
  // With a TCP port the server takes it for its socket's name too: both
  // are in the conninfo.
  m_tcp_port = options.tcp_port;
  const std::string port = m_tcp_port > 0 ? std::to_string(m_tcp_port) : std::string(kPort);
  std::vector<std::string> args{
      bin_dir() + "/postgres", "-D", m_data, "-k", m_dir.path(), "-p", port, "-c",
      std::string("listen_addresses=") + (m_tcp_port > 0 ? "127.0.0.1" : ""), "-c",
      "max_connections=" + std::to_string(options.max_connections), "-c",
      "max_prepared_transactions=" + std::to_string(options.max_prepared_transactions), "-c",
      "deadlock_timeout=100ms"};
  if (!options.durable) {
    for (const char* s : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"}) {
      args.insert(args.end(), {"-c", s});
    }
  }
  m_args = args;
  start();
}

void PostgresCluster::start() {
  if (m_pid > 0) return;
  m_pid = spawn(m_args, run_as(), m_log, SIGQUIT);
  const std::string info = conninfo();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (PQping(info.c_str()) != PQPING_OK) {
    int st = 0;
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("postgres ended at start:\n" + log());
    }
    if (Clock::now() > deadline) {
      stop();
      throw std::runtime_error("postgres not ready within 60 s:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PostgresCluster::stop_immediately() {
  if (m_pid <= 0) return;
  // What "pg_ctl stop -m immediate" sends: every process quits at once,
  // and the next start recovers from the WAL.
  kill(m_pid, SIGQUIT);
  if (wait_for(m_pid, std::chrono::seconds(20)) == -1) {
    kill(m_pid, SIGKILL);
    wait_for(m_pid, std::chrono::seconds(10));
  }
  m_pid = -1;
}

PostgresCluster::~PostgresCluster() { stop(); }

void PostgresCluster::stop() {
  if (m_pid <= 0) return;
  // Fast shut-down (roll back, disconnect), then immediate, then kill.
  for (auto [signal, limit] : {std::pair{SIGINT, 20}, std::pair{SIGQUIT, 10}, std::pair{SIGKILL, 10}}) {
    // A stage is tried only when the one before ran out its time, so the three waits add up to
    // about 40 s at most.
    kill(m_pid, signal);
    if (wait_for(m_pid, std::chrono::seconds(limit)) != -1) break;
  }
  m_pid = -1;
}

std::string PostgresCluster::conninfo(const std::string& dbname) const {
  const std::string port = m_tcp_port > 0 ? std::to_string(m_tcp_port) : std::string(kPort);
  return "host=" + m_dir.path() + " port=" + port + " user=postgres dbname=" + dbname +
         " connect_timeout=10";
}

std::string PostgresCluster::socket_path() const {
  const std::string port = m_tcp_port > 0 ? std::to_string(m_tcp_port) : std::string(kPort);
  return m_dir.file(".s.PGSQL." + port);
}

std::string PostgresCluster::log() const { return read_file(m_log); }

}  // namespace ZV_Test
