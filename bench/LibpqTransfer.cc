/*
 * Moves one unit between two PostgreSQL databases, either with a two-phase commit whose decision
 * goes to a log, or with two plain commits. Both ways send their statements through both(), which
 * works the two connections of a pair in parallel and returns the first error as text. The callers
 * turn that text into an exception after cleaning up. A thread uses only the pair of its own
 * number, so the pairs need no lock; the log is what the threads share.
 */
#include "bench/LibpqTransfer.h"

#include <stdexcept>

namespace ZV_BenchDriver {

namespace {

ZV_OTS_Vesk_FileDecisionLogOptions log_options(const std::string& dir, ZV_OTS_Vesk_LogFiles* files) {
  ZV_OTS_Vesk_FileDecisionLogOptions o;
  o.dir = dir;
  o.files = files;
  return o;
}

}  // namespace

// The log is given the address of m_files, which is declared before it and therefore exists first
// and goes last.
LibpqTransfer::LibpqTransfer(const TransferDatabases& db, int threads, const std::string& log_dir)
    : m_log(log_options(log_dir, &m_files)), m_pairs(static_cast<std::size_t>(threads)) {
  m_log.open();
  for (Pair& p : m_pairs) {
    for (int i = 0; i < 2; ++i) {
      p.c[i] = PQconnectdb(db.conninfo(i).c_str());
      // PQconnectdb hands back a connection object even when connecting failed, so the status has
      // to be asked for.
      if (PQstatus(p.c[i]) != CONNECTION_OK) {
        throw std::runtime_error("connect to database " + std::to_string(i) + ": " +
                                 PQerrorMessage(p.c[i]));
      }
    }
  }
}

LibpqTransfer::~LibpqTransfer() {
  for (Pair& p : m_pairs) {
    for (PGconn* c : p.c) {
      if (c) PQfinish(c);
    }
  }
}

std::string LibpqTransfer::both(Pair& p, const std::string sql[2]) {
  std::string error;
  bool sent[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    sent[i] = PQsendQuery(p.c[i], sql[i].c_str()) == 1;
    if (!sent[i] && error.empty()) error = sql[i] + ": " + PQerrorMessage(p.c[i]);
  }
  for (int i = 0; i < 2; ++i) {
    if (!sent[i]) continue;
    // libpq takes no new query on a connection until PQgetResult has returned null, so the results
    // are drained even after an error. "BEGIN; UPDATE ..." yields two results from one send.
    while (PGresult* r = PQgetResult(p.c[i])) {
      const ExecStatusType s = PQresultStatus(r);
      if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && error.empty()) {
        error = sql[i] + ": " + PQresultErrorMessage(r);
      }
      PQclear(r);
    }
  }
  return error;
}

void LibpqTransfer::two_phase(int t) {
  Pair& p = m_pairs[static_cast<std::size_t>(t)];
  const std::string id = std::to_string(t);
  // The number advances even if the transfer then fails, so this object does not use a gid twice:
  // the fifth transfer of thread 3 is zvb-3-4.
  const std::string gid = "zvb-" + id + "-" + std::to_string(p.next++);
  const std::string work[2] = {"BEGIN; UPDATE accounts SET balance = balance - 1 WHERE id = " + id,
                               "BEGIN; UPDATE accounts SET balance = balance + 1 WHERE id = " + id};
  std::string error = both(p, work);
  if (error.empty()) {
    const std::string prepare[2] = {"PREPARE TRANSACTION '" + gid + "'",
                                    "PREPARE TRANSACTION '" + gid + "'"};
    error = both(p, prepare);
  }
  if (!error.empty()) {
    // Presumed abort: nothing logged, each branch undone where it is.
    for (PGconn* c : p.c) {
      // A branch may still be open or already prepared, depending on where the failure came, so
      // both forms of rollback are sent. The one that does not apply merely fails, and its result
      // is dropped.
      PQclear(PQexec(c, "ROLLBACK"));
      PQclear(PQexec(c, ("ROLLBACK PREPARED '" + gid + "'").c_str()));
    }
    throw std::runtime_error("transfer " + gid + ": " + error);
  }
  ZV_OTS_Vesk_LogRecord r;
  r.key = gid;
  r.payload = "commit " + gid + " in databases 0 and 1";
  // Must come after both prepares and before the first COMMIT PREPARED: from here on the outcome
  // is commit, and a branch left prepared by a crash can be settled from the record.
  m_log.force(r);
  const std::string commit[2] = {"COMMIT PREPARED '" + gid + "'", "COMMIT PREPARED '" + gid + "'"};
  error = both(p, commit);
  // With the decision logged there is no rolling back. The throw skips the end record, so the log
  // still shows this gid as unfinished.
  if (!error.empty()) throw std::runtime_error("transfer " + gid + ": " + error);
  r.type = ZV_OTS_Vesk_LogRecord::Type::end;
  r.payload.clear();
  m_log.append(r);
}

void LibpqTransfer::one_phase(int t) {
  Pair& p = m_pairs[static_cast<std::size_t>(t)];
  const std::string id = std::to_string(t);
  const std::string work[2] = {"BEGIN; UPDATE accounts SET balance = balance - 1 WHERE id = " + id,
                               "BEGIN; UPDATE accounts SET balance = balance + 1 WHERE id = " + id};
  std::string error = both(p, work);
  if (error.empty()) {
    const std::string commit[2] = {"COMMIT", "COMMIT"};
    error = both(p, commit);
  }
  if (!error.empty()) {
    // After a failed statement the session refuses further work until its transaction is ended;
    // the rollback makes the connection usable for the thread's next transfer.
    for (PGconn* c : p.c) PQclear(PQexec(c, "ROLLBACK"));
    throw std::runtime_error("one-phase transfer: " + error);
  }
}

}  // namespace ZV_BenchDriver
