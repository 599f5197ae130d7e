// ZV_Resources::DatabaseError: a failure reported by a database, sorted by
// what it means for the transaction it happened in.
#ifndef ZV_RESOURCES_DATABASE_ERROR_H
#define ZV_RESOURCES_DATABASE_ERROR_H

#include <stdexcept>
#include <string>

namespace ZV_Resources {

class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    // The database refused the work and kept nothing of it: a constraint,
    // a serialization failure, a deadlock, a lock it could not get, or a
    // connection that was already gone before COMMIT was sent (the
    // database rolls back what a closed connection had begun).
    refused,
    // The connection was lost while the database was committing: whether
    // the transaction is committed is unknown.
    outcome_unknown,
    // Anything else (a bad statement, an I/O error outside a commit).
    failed,
  };

  // `message` is the database's own text; it never holds a password.
  // `code` is the database's code for the error (SQLSTATE for PostgreSQL,
  // the extended result code for SQLite), "" when there is none.
  DatabaseError(Kind kind, const std::string& message, std::string code = "")
      : std::runtime_error(message), m_kind(kind), m_code(std::move(code)) {}

  Kind kind() const { return m_kind; }
  const std::string& code() const { return m_code; }

 private:
  Kind m_kind;
  std::string m_code;
};

}  // namespace ZV_Resources

#endif
