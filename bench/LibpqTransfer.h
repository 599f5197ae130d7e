// The transfer written straight over libpq, no transaction manager: the
// two C++ sides of the transfer rows, each on one pair of connections per
// client thread (thread t updates row t of accounts in both databases).
//
// two_phase: BEGIN + UPDATE on both, PREPARE TRANSACTION on both, the
// decision forced to a file decision log (log/FileDecisionLog.h, whose
// flusher shares one fdatasync between the threads waiting), COMMIT
// PREPARED on both, the end record appended: the ceiling of a coordinator
// of two PostgreSQL participants. one_phase: BEGIN + UPDATE on both, COMMIT
// on both: two separate local commits, not atomic, the floor. At each step
// both databases get their statement before either answer is read (libpq's
// asynchronous calls), so their round trips and fsyncs overlap.
//
// Owns its connections and the log (in a folder it is given). Made and
// destroyed on the main thread; two_phase and one_phase may run on several
// threads at once, each thread with its own number t.
#ifndef ZV_BENCH_LIBPQ_TRANSFER_H
#define ZV_BENCH_LIBPQ_TRANSFER_H

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "bench/TransferDatabases.h"
#include "log/FileDecisionLog.h"
#include "tests/support/FaultyLogFiles.h"

namespace ZV_BenchDriver {

class LibpqTransfer {
 public:
  // Connects `threads` pairs and opens the log in `log_dir` (made if
  // missing). Throws std::runtime_error on a failed connection.
  LibpqTransfer(const TransferDatabases& db, int threads, const std::string& log_dir);
  ~LibpqTransfer();
  LibpqTransfer(const LibpqTransfer&) = delete;
  LibpqTransfer& operator=(const LibpqTransfer&) = delete;

  // One transfer on thread number t (0 <= t < threads). Throws
  // std::runtime_error when a statement fails (a prepared branch is rolled
  // back first).
  void two_phase(int t);
  void one_phase(int t);

  // Decisions forced so far and the log's fdatasyncs (segment files and
  // folder), for the note.
  long forced() const { return static_cast<long>(m_log.stats().forced); }
  long fdatasyncs() const { return static_cast<long>(m_files.fdatasyncs()); }

 private:
  struct Pair {
    PGconn* c[2] = {nullptr, nullptr};
    long next = 0;  // the number of the thread's next two-phase transfer
  };

  // Sends `sql[i]` on connection i of `p`, for both, then reads every
  // result of both; "" when all succeeded, else the first error.
  static std::string both(Pair& p, const std::string sql[2]);

  ZV_Test::FaultyLogFiles m_files;  // nothing switched on: it only counts
  ZV_OTS_Vesk_FileDecisionLog m_log;
  std::vector<Pair> m_pairs;
};

}  // namespace ZV_BenchDriver

#endif
