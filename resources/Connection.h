// ZV_Resources::Connection: one database connection as the transaction
// resources use it. Ready-made ones: SqliteConnection, PostgresConnection.
//
// A connection is used by one thread at a time (the pool and the resource
// see to that), except interrupt(), which any thread may call at any time.
// Every operation that fails throws DatabaseError.
#ifndef ZV_RESOURCES_CONNECTION_H
#define ZV_RESOURCES_CONNECTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "resources/DatabaseError.h"

namespace ZV_Resources {

// A statement parameter: bound, never spliced into the SQL text.
using Param = std::variant<std::int64_t, std::string>;
// A result value as text; nothing for SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement with `params` bound to $1, $2, ... and returns the
  // rows it produced (none for a statement without results). A failure
  // inside a transaction leaves it able only to roll back.
  virtual Rows execute(const std::string& sql, const std::vector<Param>& params = {}) = 0;

  // The connection's local transaction. begin starts one; commit throws
  // DatabaseError with kind refused (nothing was kept; the transaction is
  // over) or outcome_unknown (the connection died during the commit);
  // rollback ends it, and succeeds on a connection that is gone (the
  // database drops what a lost connection had begun).
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  // Asks the database to stop the statement running now, if any, which
  // then fails. Safe from any thread, at any time while the object exists.
  // Its first step marks the connection unusable (so that a pool never
  // reuses it, however late the request reaches the database); what comes
  // after may be slow, so call it without holding a lock others wait for.
  virtual void interrupt() = 0;

  // False once the connection is known to be unusable (lost, or left in an
  // unknown state); the pool then closes it instead of reusing it.
  virtual bool usable() const = 0;
};

}  // namespace ZV_Resources

#endif
