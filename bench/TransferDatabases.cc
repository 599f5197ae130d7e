/*
 * Starts the two PostgreSQL clusters, fills their account tables and answers the questions of the
 * final balance check. Setup goes through run_sql, which throws, while the later queries go
 * through scalar, which reports failure as -1. Each helper opens a connection of its own and
 * closes it again.
 */
#include "bench/TransferDatabases.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/LoopbackPort.h"

namespace ZV_BenchDriver {

namespace {

// Runs `sql` on a new connection to `conninfo`; throws on failure.
void run_sql(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the connection and its message.
    const std::string why = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connect: " + why);
  }
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string why = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(sql + ": " + why);
}

}  // namespace

TransferDatabases::TransferDatabases(int rows, int connections) {
  for (int i = 0; i < 2; ++i) {
    ZV_Test::PostgresCluster::Options options;
    options.durable = true;
    // PostgreSQL refuses PREPARE TRANSACTION while this is 0, its default.
    options.max_prepared_transactions = connections;
    options.max_connections = connections + 10;
    options.tcp_port = ZV_Test::free_loopback_port();
    m_cluster[i] = std::make_unique<ZV_Test::PostgresCluster>(options);
    const std::string port = std::to_string(options.tcp_port);
    m_conninfo[i] = "host=127.0.0.1 port=" + port + " user=postgres dbname=postgres connect_timeout=10";
    m_jdbc[i] = "jdbc:postgresql://127.0.0.1:" + port + "/postgres?user=postgres";
    // generate_series includes its upper end, so 32 rows get ids 0 to 31. PQexec runs both
    // statements in one implicit transaction.
    run_sql(m_conninfo[i],
            "CREATE TABLE accounts (id integer PRIMARY KEY, balance bigint NOT NULL);"
            "INSERT INTO accounts SELECT g, 0 FROM generate_series(0, " +
                std::to_string(rows - 1) + ") g");
  }
}

long TransferDatabases::scalar(int i, const char* sql) const {
  PGconn* c = PQconnectdb(m_conninfo[i].c_str());
  long value = -1;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      value = std::strtol(PQgetvalue(r, 0, 0), nullptr, 10);
    }
    PQclear(r);
  }
  PQfinish(c);
  return value;
}

long TransferDatabases::balance(int i) const {
  // sum over no rows is NULL, which coalesce turns into 0.
  return scalar(i, "SELECT coalesce(sum(balance), 0) FROM accounts");
}

long TransferDatabases::prepared_left(int i) const {
  return scalar(i, "SELECT count(*) FROM pg_prepared_xacts");
}

}  // namespace ZV_BenchDriver
