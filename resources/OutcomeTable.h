// ZV_Resources::OutcomeTable: the outcomes that a database which cannot
// prepare (SQLite) keeps for its coordinator, when a ConnectionPool's
// resources are committed last (ConnectionPool::Options::last_resource).
//
// The coordinator commits such a resource in one phase after every other
// resource has prepared, and that commit is the transaction's decision.
// So that a coordinator that lost the answer can still learn it, the
// commit inserts a row into the table zv_ots_outcomes of the same
// database, in the same local transaction as the work:
//
//   CREATE TABLE zv_ots_outcomes (tid TEXT PRIMARY KEY, committed_us BIGINT NOT NULL)
//
// The row there means committed; no row, once no local transaction of
// that tid runs in this process, means rolled back (it never committed,
// and now never will). The coordinator deletes the row (forget_outcome)
// once it has recorded the outcome elsewhere.
//
// A transaction's name here (the table's key and the resource's object
// id) is its otid's formatID as 8 lower-case hex digits, then its tid's
// bytes as lower-case hex: at most 8 + 2 * max_tid characters. Names read
// back from the wire (an object id) pass valid() before anything uses them,
// and reach SQL only as bound parameters.
//
// A test can make the process die (platform/base/CrashPoint.h) at
// "last_before_commit" (the work done, the row not yet inserted) and
// "last_after_commit" (the local commit done, the answer not yet sent).
//
// Thread-safe: it keeps only its opener; every lookup opens a connection
// of its own (not one of the pool's: a pool full of waiting transactions
// never stalls an answer).
#ifndef ZV_RESOURCES_OUTCOME_TABLE_H
#define ZV_RESOURCES_OUTCOME_TABLE_H

#include <CosTransactions.hh>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "resources/Connection.h"
#include "resources/LocalTransactionResource.h"

namespace ZV_Resources {

class OutcomeTable {
 public:
  using Opener = std::function<std::unique_ptr<Connection>()>;
  static constexpr std::size_t max_tid = 64;
  static constexpr std::size_t max_name = 8 + 2 * max_tid;

  // Keeps `open` (the pool's opener).
  explicit OutcomeTable(Opener open);

  // Makes the table when it is missing. Throws DatabaseError.
  void create();

  // The name of `otid`; nothing when its tid is empty or longer than
  // max_tid.
  static std::optional<std::string> name_for(const CosTransactions::otid_t& otid);
  // Whether `name` is one that name_for makes: 10 to max_name characters,
  // an even count, lower-case hex digits only.
  static bool valid(const std::string& name);

  // The local transaction of `name` on `connection` (shared with it):
  // begin, rollback and interrupt as the connection does them; commit
  // inserts the row of `name` and then commits, so that both or neither
  // are kept.
  static LocalTransaction transaction(std::shared_ptr<Connection> connection,
                                      const std::string& name);

  // Whether the row of `name` is there, on a connection of its own.
  // Throws DatabaseError when the database cannot be read.
  bool committed(const std::string& name) const;
  // Deletes the row of `name` (none is fine). Throws DatabaseError.
  void forget(const std::string& name) const;

 private:
  std::unique_ptr<Connection> connect() const;

  const Opener m_open;
};

}  // namespace ZV_Resources

#endif
