// ZV_OTS_Vesk_DecisionLog: the durable, append-only record of a two-phase
// commit coordinator's decisions, behind one small interface so that the
// store behind it can be a folder of files (ZV_OTS_Vesk_FileDecisionLog) or
// a database.
//
// A record is an opaque byte string with a type and a transaction key (the
// otid's bytes). A transaction is live from its first record until an
// `end` record with its key; open() hands back the records of every live
// transaction, in the order they were written, so that recovery can finish
// them. Records are either forced (force(): written and on disk before the
// call returns; many threads' forced records share one disk flush) or
// appended (append(): written with the next flush, for end records, whose
// loss only means that recovery redoes a finished transaction).
//
// Failure: once a write or a flush fails the log is fenced. Every later
// force() and append() throws ZV_OTS_Vesk_DecisionLogError (kind fenced)
// at once, without touching the disk again: a flush that failed once is
// never retried on the same file, because the kernel may have dropped the
// pages it could not write and a second flush would then claim durability
// that the data lacks. A record whose force() threw may or may not be found
// by the next open(): its transaction's outcome is in doubt until then, and
// a caller must treat it so (neither report it committed nor roll back its
// participants); new two-phase commits are to be rolled back instead.
//
// Thread-safe: every operation may be called from any thread, except that
// open() comes first, once, before any other operation.
#ifndef ZV_OTS_VESK_LOG_DECISION_LOG_H
#define ZV_OTS_VESK_LOG_DECISION_LOG_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// One record of the log. Plain value; copied into the log by force() and
// append().
struct ZV_OTS_Vesk_LogRecord {
  enum class Type : std::uint8_t {
    decision_commit = 1,      // the coordinator decided to commit
    end = 2,                  // the transaction is finished: nothing of it is needed again
    heuristic = 3,            // a participant reported a heuristic outcome
    heuristic_forgotten = 4,  // that heuristic outcome was forgotten
    prepared = 5,             // a subordinate's own prepared record
    // the decision is the outcome of the transaction's last resource (one
    // that cannot prepare), committed in one phase after the others prepared
    last_resource = 6,
  };

  Type type = Type::decision_commit;
  std::string key;      // the transaction's key (otid bytes); any bytes, may be empty
  std::string payload;  // opaque to the log (participants' references and the like)
  // Set by the log: when the record was written, in microseconds since the
  // Unix epoch (ignored by force() and append()).
  std::int64_t written_us = 0;
};

// The name of `type` ("decision_commit", ...), or "unknown".
const char* ZV_OTS_Vesk_log_record_type_name(ZV_OTS_Vesk_LogRecord::Type type);

// What every operation of a decision log throws when it cannot do its work.
class ZV_OTS_Vesk_DecisionLogError : public std::runtime_error {
 public:
  enum class Kind {
    fenced,   // an earlier write or flush failed; nothing is written any more
    corrupt,  // open(): a damaged record that is not the torn end of the log
    in_use,   // open(): another process, or another open log, owns the store
    io,       // a read, write, flush or file operation failed
    invalid,  // the call itself is wrong (a record too large, open() twice, ...)
  };

  ZV_OTS_Vesk_DecisionLogError(Kind kind, const std::string& what)
      : std::runtime_error(what), m_kind(kind) {}

  Kind kind() const { return m_kind; }

 private:
  Kind m_kind;
};

// What open() hands back.
struct ZV_OTS_Vesk_LogRecovery {
  // The records of the transactions that have no end record, in log order.
  std::vector<ZV_OTS_Vesk_LogRecord> records;
  // The boot epoch: one more than at the previous open(), and already
  // durable when open() returns (1 for a new log).
  std::uint64_t boot_epoch = 0;
};

class ZV_OTS_Vesk_DecisionLog {
 public:
  virtual ~ZV_OTS_Vesk_DecisionLog() = default;

  // Takes ownership of the store, reads it, bumps and persists the boot
  // epoch, and readies the log for writing. Returns the live transactions'
  // records (the caller owns the copy). Throws ZV_OTS_Vesk_DecisionLogError
  // (in_use, corrupt, io, invalid when called twice).
  virtual ZV_OTS_Vesk_LogRecovery open() = 0;

  // Writes `record` and returns once it is durable, sharing the flush with
  // the records other threads force meanwhile. Copies `record`. Throws
  // ZV_OTS_Vesk_DecisionLogError: fenced (now or earlier; the record may or
  // may not be durable, see above), invalid (too large; nothing written).
  // Must be called without any lock of the caller's that the log's flush
  // could need; blocks for one flush.
  virtual void force(const ZV_OTS_Vesk_LogRecord& record) = 0;

  // Queues `record` for the next flush and returns at once; it is durable
  // after the next force() returns, or within the log's flush interval.
  // Copies `record`. Throws ZV_OTS_Vesk_DecisionLogError (fenced, invalid).
  virtual void append(const ZV_OTS_Vesk_LogRecord& record) = 0;

  // Whether a write or flush has failed, so that every force() now fails.
  virtual bool fenced() const = 0;

  // How many times since open() the store made what was written durable
  // (a file log's fdatasync calls that succeeded; one may carry the
  // records of many callers). For the watch: cheap, and safe to call from
  // any thread at any time after open(), beside force() and append().
  virtual std::uint64_t flushes() const = 0;
};

#endif
