// ZV_Resources::SqliteConnection: a Connection to an SQLite database file
// (the sqlite3 C API).
//
// Transactions begin with BEGIN IMMEDIATE: the write lock is taken at the
// start, so concurrent transactions on other connections wait for it (up
// to `busy_timeout`, SQLite's busy handler) instead of failing later on an
// upgrade that could deadlock. Foreign keys are enforced. With `wal` the
// database uses write-ahead logging (readers do not block the writer).
//
// Errors: SQLITE_BUSY, SQLITE_LOCKED, SQLITE_CONSTRAINT and
// SQLITE_INTERRUPT are refused; an I/O error during COMMIT is
// outcome_unknown (the connection is then unusable); the rest failed.
#ifndef ZV_RESOURCES_SQLITE_CONNECTION_H
#define ZV_RESOURCES_SQLITE_CONNECTION_H

#include <atomic>
#include <chrono>
#include <string>

#include "resources/Connection.h"

struct sqlite3;

namespace ZV_Resources {

class SqliteConnection : public Connection {
 public:
  struct Options {
    std::chrono::milliseconds busy_timeout{10000};
    bool wal = true;
    bool create = true;  // create the file when it does not exist
  };

  // Opens `path`; throws DatabaseError (failed) when it cannot.
  SqliteConnection(const std::string& path, Options options);
  explicit SqliteConnection(const std::string& path);
  ~SqliteConnection() override;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Parameters bind to $1, $2, ... by name, wherever they appear.
  Rows execute(const std::string& sql, const std::vector<Param>& params = {}) override;
  void begin() override;
  void commit() override;
  void rollback() override;
  void interrupt() override;
  bool usable() const override;

  // The handle, for what this class does not offer; owned by the object.
  sqlite3* handle() const { return m_db; }

 private:
  [[noreturn]] void raise(int rc, const char* what, bool in_commit = false);

  sqlite3* m_db = nullptr;
  std::atomic<bool> m_broken{false};  // an interrupt or an I/O error in a commit
};

}  // namespace ZV_Resources

#endif
