// ZV_Test::PostgresCluster: a throw-away PostgreSQL server for one test
// process (or one benchmark run), made with initdb in a temporary folder.
//
// It listens on a Unix socket in that folder (and on a TCP port of
// 127.0.0.1 only when Options::tcp_port asks, for clients such as JDBC
// that have no Unix sockets), trusts local connections (the folder is the
// owner's alone, the port is loopback's), and runs as
// the user "postgres" when the caller is root (the server refuses to run
// as root). The server is a child of the caller, stopped by its pid: by
// the destructor (fast shut-down, then immediate, then SIGKILL, each within
// a bounded wait), and by the kernel if the caller dies first (the child's
// parent-death signal is an immediate shut-down).
#ifndef ZV_TESTS_SUPPORT_POSTGRES_CLUSTER_H
#define ZV_TESTS_SUPPORT_POSTGRES_CLUSTER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ZV_Test {

class PostgresCluster {
 public:
  // Whether the server's programs are installed (bin_dir()/initdb).
  static bool available();
  // Where initdb and postgres are: ZV_POSTGRES_BIN when set, else
  // /usr/lib/postgresql/15/bin.
  static std::string bin_dir();

  struct Options {
    // Durable commits (fsync on). Off for tests: nothing outlives them.
    bool durable = false;
    // The server's max_prepared_transactions: 0 (the server's own
    // default) refuses PREPARE TRANSACTION.
    int max_prepared_transactions = 0;
    // The server's max_connections.
    int max_connections = 60;
    // Also listen on 127.0.0.1:tcp_port; 0: the Unix socket only.
    int tcp_port = 0;
  };

  // Makes and starts the cluster; waits until it accepts connections.
  // Throws std::runtime_error (with the server's log) when it cannot
  // within 60 s.
  PostgresCluster();
  explicit PostgresCluster(Options options);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A libpq connection string for database `dbname` as the superuser
  // "postgres" (no password: local trust).
  std::string conninfo(const std::string& dbname = "postgres") const;
  // The path of the server's Unix socket.
  std::string socket_path() const;
  // Options::tcp_port (0 when the server listens on its socket only).
  int tcp_port() const { return m_tcp_port; }

  pid_t pid() const { return m_pid; }
  // What the server logged so far.
  std::string log() const;

  // Stops the server now (the destructor then does nothing).
  void stop();
  // Stops the server as "pg_ctl stop -m immediate" does: no shut-down
  // checkpoint, every backend gone at once.
  void stop_immediately();
  // Starts the stopped server again on the same data and socket (crash
  // recovery first, after stop_immediately); waits until it accepts
  // connections, throws std::runtime_error as the constructor does.
  void start();

 private:
  TempDir m_dir;
  std::string m_data, m_log;
  std::vector<std::string> m_args;  // the server's command line
  pid_t m_pid = -1;
  int m_tcp_port = 0;
};

}  // namespace ZV_Test

#endif
