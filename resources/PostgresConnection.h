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
//
// Interrupting. interrupt() may come from any thread while another one
// runs a statement. It marks the connection broken first (usable() is
// false from then on, so a pool closes it instead of giving it to another
// transaction), then sends libpq's cancel request, which opens a new
// connection to the server: slow, and done with no lock held. The cancel
// object lives in a block shared with the requests being sent, which count
// themselves in it under its mutex (quick: held only to count, never
// during a libpq call; innermost, no other lock is taken while it is held).
// Whoever would reuse or close the connection waits for that count to
// reach zero, bounded by cancel_wait: begin() (so that a late cancel
// cannot reach the next transaction; past the bound it refuses to begin)
// and the destructor (past the bound it closes anyway: a request still on
// its way keeps the cancel object alive, and the server ignores a cancel
// for a connection that is gone).
#ifndef ZV_RESOURCES_POSTGRES_CONNECTION_H
#define ZV_RESOURCES_POSTGRES_CONNECTION_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "resources/Connection.h"

typedef struct pg_conn PGconn;

namespace ZV_Resources {

class PostgresConnection : public Connection {
 public:
  // How long begin() and the destructor wait for cancel requests still
  // being sent.
  static constexpr std::chrono::seconds cancel_wait{5};

  // Connects; throws DatabaseError (failed, with libpq's message) when it
  // cannot.
  explicit PostgresConnection(const std::string& conninfo);
  // Waits (up to cancel_wait) for the cancel requests being sent, then
  // closes the connection.
  ~PostgresConnection() override;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  Rows execute(const std::string& sql, const std::vector<Param>& params = {}) override;
  // Waits (up to cancel_wait) for the cancel requests being sent; throws
  // DatabaseError (failed) when one still is.
  void begin() override;
  void commit() override;
  void rollback() override;
  // Marks the connection broken, then sends a cancel request (slow; no
  // lock held). Any thread, concurrently with the others' calls.
  void interrupt() override;
  bool usable() const override;

  // `text` as a quoted SQL string literal (libpq's PQescapeLiteral), for
  // the statements that take no parameter (PREPARE TRANSACTION, COMMIT
  // PREPARED, ROLLBACK PREPARED) and for execute_script. Throws
  // DatabaseError (failed) when libpq refuses it (not valid in the
  // connection's encoding).
  std::string quote_literal(const std::string& text);

  // Runs `statements`, one or more separated by semicolons and without
  // parameters, in one round trip (libpq's simple query protocol), and
  // returns the command tag of the last one (PQcmdStatus: "PREPARE
  // TRANSACTION", or "ROLLBACK" when the server rolled back instead). The
  // first statement that fails stops the rest and throws DatabaseError,
  // classified as execute's errors are; inside a transaction it is then
  // able only to roll back. Values go in only as quote_literal made them.
  std::string execute_script(const std::string& statements);
  // begin(), with `statements` (as for execute_script, each in a
  // transaction of its own or one they open and end themselves) sent
  // before the BEGIN in the same round trip. Waits for cancel requests as
  // begin() does; throws DatabaseError when one of them fails (nothing
  // after it runs) or the BEGIN does not leave a transaction open.
  void begin_after(const std::string& statements);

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

  // The cancel object and the count of requests being sent with it.
  struct Cancel;

  PGconn* m_conn = nullptr;
  // Set at construction (empty when libpq gave none), then constant; a
  // copy is held by each request being sent.
  std::shared_ptr<Cancel> m_cancel;
  std::atomic<bool> m_broken{false};  // interrupted, or lost in a commit
};

}  // namespace ZV_Resources

#endif
