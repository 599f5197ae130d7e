/*
 * Runs SQL on one SQLite handle and turns result codes into DatabaseError kinds. Failures of
 * execute, commit and rollback go through raise, which reads the message from the handle and so
 * must come before another call on it. A transaction is open while autocommit is off; rollback and
 * usable rely on that rather than on a flag of their own. m_broken is never cleared, so an
 * interrupted connection stays unusable.
 */
#include "resources/SqliteConnection.h"

#include <sqlite3.h>

#include <memory>

namespace ZV_Resources {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) : SqliteConnection(path, Options{}) {}

SqliteConnection::SqliteConnection(const std::string& path, Options options) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX |
                    (options.create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // without one the text comes from the code alone.
    const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw DatabaseError(DatabaseError::Kind::failed, path + ": " + message, std::to_string(rc));
  }
  sqlite3_extended_result_codes(m_db, 1);
  sqlite3_busy_timeout(m_db, static_cast<int>(options.busy_timeout.count()));
  try {
    execute("PRAGMA foreign_keys = ON");
    if (options.wal) execute("PRAGMA journal_mode = WAL");
  } catch (...) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw;
  }
}

SqliteConnection::~SqliteConnection() {
  if (m_db) {
    // A transaction still open is rolled back by closing.
    sqlite3_close_v2(m_db);
  }
}

void SqliteConnection::raise(int rc, const char* what, bool in_commit) {
  // The low byte of an extended code is its primary code: 2067 (a unique constraint) & 0xff gives
  // 19, SQLITE_CONSTRAINT. The exception still carries 2067.
  const int primary = rc & 0xff;
  const std::string message = std::string(what) + ": " + sqlite3_errmsg(m_db);
  DatabaseError::Kind kind = DatabaseError::Kind::failed;
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CONSTRAINT:
    case SQLITE_INTERRUPT:
      kind = DatabaseError::Kind::refused;
      break;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
      if (in_commit) {
        m_broken = true;
        kind = DatabaseError::Kind::outcome_unknown;
      }
      break;
    default:
      break;
  }
  // In a commit, what is not unknown counts as refused, even codes that are failed elsewhere, such
  // as a full disk.
  if (in_commit && kind != DatabaseError::Kind::outcome_unknown) kind = DatabaseError::Kind::refused;
  throw DatabaseError(kind, message, std::to_string(rc));
}

Rows SqliteConnection::execute(const std::string& sql, const std::vector<Param>& params) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) raise(rc, "prepare");
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string name = "$" + std::to_string(i + 1);
    const int index = sqlite3_bind_parameter_index(stmt.get(), name.c_str());
    // The first parameter is looked up as $1, and repeated uses share one index. A name in the
    // statement without a matching parameter stays unbound and reads as NULL.
    if (index == 0) continue;  // not used by the statement
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt.get(), index, *n);
    } else {
      const std::string& text = std::get<std::string>(params[i]);
      rc = sqlite3_bind_text(stmt.get(), index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) raise(rc, "bind");
  }
  Rows rows;
  const int columns = sqlite3_column_count(stmt.get());
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        // sqlite3_column_text converts the value to text, so it must come before
        // sqlite3_column_bytes, which then gives the length of that text; the integer 42 becomes
        // two bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
        row.emplace_back(std::string(text, sqlite3_column_bytes(stmt.get(), c)));
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) raise(rc, "step");
  return rows;
}

void SqliteConnection::begin() { execute("BEGIN IMMEDIATE"); }

void SqliteConnection::commit() {
  char* error = nullptr;
  const int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, &error);
  sqlite3_free(error);
  if (rc == SQLITE_OK) return;
  // A refused COMMIT (a deferred foreign key, say) leaves the transaction
  // open; the resource's rollback then closes it.
  raise(rc, "commit", true);
}

void SqliteConnection::rollback() {
  if (sqlite3_get_autocommit(m_db)) return;  // none open (SQLite rolled it back itself)
  const int rc = sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  // A failed ROLLBACK matters only if the transaction is still open afterwards; then the
  // connection is marked and the error thrown.
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(m_db)) {
    m_broken = true;
    raise(rc, "rollback");
  }
}

void SqliteConnection::interrupt() {
  // An interrupted connection is not reused: a late interrupt must not
  // reach the next transaction's statements.
  m_broken = true;
  // A running statement stops with SQLITE_INTERRUPT, which raise reports as refused.
  sqlite3_interrupt(m_db);
}

bool SqliteConnection::usable() const { return !m_broken && sqlite3_get_autocommit(m_db); }

}  // namespace ZV_Resources
