// The two databases of the transfer rows: two throw-away durable
// PostgreSQL clusters (each its own server, WAL and fsyncs, as two servers
// would be, though on one disk), each with a table accounts(id, balance)
// of one row per client thread. Each listens on its Unix socket and on a
// loopback TCP port (pgjdbc has no Unix sockets; the libpq rows use the
// same TCP port, so that both sides pay the same transport), with
// prepared transactions allowed.
//
// Owns both servers, stopped by its destructor. Made and used on the main
// thread; the conninfo strings may be read from any thread.
#ifndef ZV_BENCH_TRANSFER_DATABASES_H
#define ZV_BENCH_TRANSFER_DATABASES_H

#include <memory>
#include <string>

#include "tests/support/PostgresCluster.h"

namespace ZV_BenchDriver {

class TransferDatabases {
 public:
  // Starts both clusters (connections for `connections` clients each) and
  // makes their tables with rows 0 .. rows-1 (balance 0). Throws
  // std::runtime_error when a server does not start.
  TransferDatabases(int rows, int connections);

  // libpq conninfo of database i (0 or 1) over loopback TCP.
  const std::string& conninfo(int i) const { return m_conninfo[i]; }
  // The same database as a pgjdbc URL.
  const std::string& jdbc_url(int i) const { return m_jdbc[i]; }

  // Sum of the balances in database i, and the prepared transactions left
  // there (pg_prepared_xacts): for the note that every side was atomic.
  long balance(int i) const;
  long prepared_left(int i) const;

 private:
  long scalar(int i, const char* sql) const;

  std::unique_ptr<ZV_Test::PostgresCluster> m_cluster[2];
  std::string m_conninfo[2], m_jdbc[2];
};

}  // namespace ZV_BenchDriver

#endif
