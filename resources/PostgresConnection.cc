#include "resources/PostgresConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <memory>

#include "platform/base/ZV_Mutex.h"

namespace ZV_Resources {

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Strips the newline libpq puts at the end of its messages, and trailing spaces; inner line breaks
// stay. Null gives an empty string.
std::string first_line(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// For example, 40001 matches class 40 and is refused; 42601 matches nothing and is failed. An
// empty SQLSTATE, as with errors libpq raises itself, is failed too.
DatabaseError::Kind kind_of(const std::string& sqlstate) {
  if (sqlstate.size() == 5 &&
      (sqlstate.compare(0, 2, "23") == 0 || sqlstate.compare(0, 2, "40") == 0 ||
       sqlstate == "55P03" || sqlstate == "57014")) {
    return DatabaseError::Kind::refused;
  }
  return DatabaseError::Kind::failed;
}

}  // namespace

struct PostgresConnection::Cancel {
  explicit Cancel(PGcancel* r) : request(r) {}
  ~Cancel() { PQfreeCancel(request); }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Whether no request is being sent, waiting up to `bound` for that.
  bool wait_idle(std::chrono::milliseconds bound) ZV_EXCLUDES(mutex) {
    ZV_MutexUniqueLock lock(mutex);
    return done.wait_for(lock, bound, [&]() ZV_REQUIRES(mutex) { return sending == 0; });
  }

  // libpq only reads it in PQcancel, so requests may share it.
  PGcancel* const request;
  // Innermost; held only to count, never during a libpq call. Guards
  // `sending`.
  ZV_Mutex mutex;
  std::condition_variable_any done;  // `sending` went down; waited on with `mutex`
  int sending ZV_GUARDED_BY(mutex) = 0;
};

PostgresConnection::PostgresConnection(const std::string& conninfo) {
  m_conn = PQconnectdb(conninfo.c_str());
  if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
    const std::string message = m_conn ? first_line(PQerrorMessage(m_conn)) : "out of memory";
    PQfinish(m_conn);
    m_conn = nullptr;
    throw DatabaseError(DatabaseError::Kind::failed, "connect: " + message);
  }
  if (PGcancel* request = PQgetCancel(m_conn)) m_cancel = std::make_shared<Cancel>(request);
  // The server's notices are not ours to print (libpq writes them to
  // standard error by default); errors come back as exceptions.
  PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
}

PostgresConnection::~PostgresConnection() {
  if (m_cancel) m_cancel->wait_idle(cancel_wait);
  // An open transaction is rolled back by the server when the connection
  // closes.
  PQfinish(m_conn);
}

bool PostgresConnection::names_password(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    const std::string message = first_line(error);
    PQfreemem(error);
    throw DatabaseError(DatabaseError::Kind::failed, "connection string: " + message);
  }
  bool found = false;
  // The array ends at a null keyword. PQconninfoParse fills in no defaults, so a password from
  // PGPASSWORD does not count, nor does an empty one.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) found = true;
  }
  PQconninfoFree(options);
  return found;
}

std::string PostgresConnection::quote_literal(const std::string& text) {
  char* quoted = PQescapeLiteral(m_conn, text.data(), text.size());
  if (!quoted) throw DatabaseError(DatabaseError::Kind::failed, first_line(PQerrorMessage(m_conn)));
  std::string result(quoted);
  PQfreemem(quoted);
  return result;
}

std::string PostgresConnection::execute_script(const std::string& statements) {
  Result r(PQexec(m_conn, statements.c_str()));
  const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PQcmdStatus(r.get());
  const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  const std::string message =
      first_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(m_conn));
  throw DatabaseError(PQstatus(m_conn) == CONNECTION_OK ? kind_of(sqlstate)
                                                        : DatabaseError::Kind::failed,
                      message.empty() ? first_line(PQerrorMessage(m_conn)) : message, sqlstate);
}

Rows PostgresConnection::execute(const std::string& sql, const std::vector<Param>& params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const Param& p : params) {
    if (const auto* n = std::get_if<std::int64_t>(&p)) {
      texts.push_back(std::to_string(*n));
    } else {
      texts.push_back(std::get<std::string>(p));
    }
  }
  // Pointers into texts, which must stay unchanged until PQexecParams returns. The integer 42
  // travels as the text 42, and the server infers the parameter types.
  std::vector<const char*> values;
  for (const std::string& t : texts) values.push_back(t.c_str());
  Result r(PQexecParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK) return {};
  if (status != PGRES_TUPLES_OK) {
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlstate = state ? state : "";
    const std::string message =
        first_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(m_conn));
    // On a dead connection the SQLSTATE does not choose the kind: the error is failed even where
    // kind_of would say refused.
    throw DatabaseError(PQstatus(m_conn) == CONNECTION_OK ? kind_of(sqlstate)
                                                          : DatabaseError::Kind::failed,
                        message.empty() ? first_line(PQerrorMessage(m_conn)) : message, sqlstate);
  }
  Rows rows;
  const int n = PQntuples(r.get());
  const int columns = PQnfields(r.get());
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(r.get(), i, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool PostgresConnection::still_connected() {
  // What is waiting on the socket (a termination notice, then its end of
  // file) is read without blocking; a few rounds at most.
  for (int round = 0; round < 4; ++round) {
    if (PQstatus(m_conn) != CONNECTION_OK) return false;
    pollfd p{PQsocket(m_conn), POLLIN, 0};
    if (p.fd < 0) return false;
    // The zero timeout makes poll return at once. With nothing waiting the connection counts as
    // alive; otherwise the input is read and the status checked again, so a notice in one round
    // and the end of file in the next give false.
    if (poll(&p, 1, 0) <= 0) return true;
    if (!PQconsumeInput(m_conn)) return false;
  }
  return PQstatus(m_conn) == CONNECTION_OK;
}

void PostgresConnection::begin() {
  // A cancel request still on its way would stop this transaction's
  // statements instead of the one it was sent for.
  if (m_cancel && !m_cancel->wait_idle(cancel_wait)) {
    throw DatabaseError(DatabaseError::Kind::failed, "a cancel request is still being sent");
  }
  execute("BEGIN");
}

void PostgresConnection::begin_after(const std::string& statements) {
  // As begin(): no late cancel may reach this transaction.
  if (m_cancel && !m_cancel->wait_idle(cancel_wait)) {
    throw DatabaseError(DatabaseError::Kind::failed, "a cancel request is still being sent");
  }
  const std::string tag = execute_script(statements + "; BEGIN");
  if (tag != "BEGIN" || PQtransactionStatus(m_conn) != PQTRANS_INTRANS) {
    throw DatabaseError(DatabaseError::Kind::failed, "no transaction began (" + tag + ")");
  }
}

void PostgresConnection::commit() {
  // Anything the server sent meanwhile (a termination notice, the end of
  // the connection) is read first: a connection known to be gone before
  // COMMIT leaves nothing committed.
  if (!still_connected()) {
    throw DatabaseError(DatabaseError::Kind::refused,
                        "connection lost before commit: " + first_line(PQerrorMessage(m_conn)));
  }
  if (PQtransactionStatus(m_conn) == PQTRANS_INERROR) {
    throw DatabaseError(DatabaseError::Kind::refused, "the transaction had failed");
  }
  Result r(PQexec(m_conn, "COMMIT"));
  if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
    // A COMMIT of a failed transaction also comes back as PGRES_COMMAND_OK, but with the tag
    // ROLLBACK, so the tag decides.
    if (std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0) return;
    throw DatabaseError(DatabaseError::Kind::refused, "the server rolled the transaction back");
  }
  const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  std::string message = first_line(r ? PQresultErrorMessage(r.get()) : nullptr);
  if (message.empty()) message = first_line(PQerrorMessage(m_conn));
  // COMMIT has been sent by now, so a lost connection leaves open whether the server applied it.
  if (PQstatus(m_conn) != CONNECTION_OK) {
    m_broken = true;
    throw DatabaseError(DatabaseError::Kind::outcome_unknown, "connection lost in commit: " + message,
                        sqlstate);
  }
  throw DatabaseError(DatabaseError::Kind::refused, message, sqlstate);
}

void PostgresConnection::rollback() {
  if (PQstatus(m_conn) != CONNECTION_OK) return;  // the server drops it
  if (PQtransactionStatus(m_conn) == PQTRANS_IDLE) return;
  Result r(PQexec(m_conn, "ROLLBACK"));
  // Nothing is thrown: the mark makes usable return false instead.
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) m_broken = true;
}

void PostgresConnection::interrupt() {
  // An interrupted connection is not reused: a late cancel request must
  // not reach the next transaction's statements.
  m_broken = true;
  if (!m_cancel) return;
  // The copy keeps the cancel object should the connection close (past
  // its wait) while the request is on its way.
  const std::shared_ptr<Cancel> cancel = m_cancel;
  {
    ZV_MutexLock lock(cancel->mutex);
    ++cancel->sending;
  }
  char error[256];
  PQcancel(cancel->request, error, sizeof error);
  {
    ZV_MutexLock lock(cancel->mutex);
    --cancel->sending;
  }
  cancel->done.notify_all();
}

bool PostgresConnection::usable() const {
  return !m_broken && PQstatus(m_conn) == CONNECTION_OK &&
         PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

}  // namespace ZV_Resources
