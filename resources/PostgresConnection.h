// ZV_Resources::PostgresConnection: a Connection to a PostgreSQL server
// (libpq).
//
// `conninfo` is a libpq connection string or URI. Put no password in it
// where others can read it: libpq reads PGPASSWORD, PGPASSFILE and
// ~/.pgpass. Nothing of the string is kept or shown beyond what libpq
// does (its messages never contain the password).
//
// Errors, by SQLSTATE: integrity violations (class 23), transaction
// rollbacks (class 40: serialization failure, deadlock), lock not
// available (55P03) and a cancelled statement (57014) are refused. At
// COMMIT: a connection found gone before COMMIT is sent is refused (the
// server rolls back what a closed connection had begun); one that is lost
// while the server answers COMMIT is outcome_unknown; an error answer on a
// live connection is refused (the server rolled back), and so is a COMMIT
// the server answers with ROLLBACK (the transaction had failed earlier).
#ifndef ZV_RESOURCES_POSTGRES_CONNECTION_H
#define ZV_RESOURCES_POSTGRES_CONNECTION_H

#include <atomic>
#include <string>

#include "resources/Connection.h"

typedef struct pg_conn PGconn;
typedef struct pg_cancel PGcancel;

namespace ZV_Resources {

class PostgresConnection : public Connection {
 public:
  // Connects; throws DatabaseError (failed, with libpq's message) when it
  // cannot.
  explicit PostgresConnection(const std::string& conninfo);
  ~PostgresConnection() override;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  Rows execute(const std::string& sql, const std::vector<Param>& params = {}) override;
  void begin() override;
  void commit() override;
  void rollback() override;
  void interrupt() override;
  bool usable() const override;

  // The handle, for what this class does not offer; owned by the object.
  PGconn* handle() const { return m_conn; }

  // Whether `conninfo` (parsed by libpq) names a password: for programs
  // that refuse one on their command line. Throws DatabaseError (failed)
  // when libpq cannot parse it.
  static bool names_password(const std::string& conninfo);

 private:
  // Whether the connection is still there, as far as can be told without
  // sending anything.
  bool still_connected();

  PGconn* m_conn = nullptr;
  PGcancel* m_cancel = nullptr;       // for interrupt, from any thread
  std::atomic<bool> m_broken{false};  // interrupted, or lost in a commit
};

}  // namespace ZV_Resources

#endif
