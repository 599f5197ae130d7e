// ZV_Resources::PostgresBranches: the two-phase side of a ConnectionPool
// on a PostgreSQL database (ConnectionPool::Options::two_phase): its
// connections' local transactions as branches that prepare, and the
// recovery of the branches it left prepared.
//
// A branch. Its gid is a BranchName (the transaction's formatID and tid,
// "<node>/<epoch>/<branch>" as bqual). When the resource is registered,
// the branch records its recovery coordinator (the reference
// register_resource returned, as a stringified IOR) in the table
// zv_ots_branches of the same database, in a transaction of its own before
// the local transaction begins (sent with its BEGIN in one round trip, and
// committed without waiting for its flush: the PREPARE TRANSACTION that
// makes the row matter flushes it; PostgresBranches.cc says why); inside
// the transaction it deletes that row again with PREPARE TRANSACTION. While the branch is prepared
// every session still reads the row (the delete is not committed yet);
// COMMIT PREPARED removes it with the work, ROLLBACK PREPARED leaves it,
// and this side deletes it afterwards. A row whose branch is not prepared
// means: rolled back, or not prepared yet. So what survives a restart of
// the application is in the database itself: the prepared branch and the
// reference of the coordinator that decides it.
//
//   prepare   pg_current_xact_id_if_assigned() is NULL (nothing written):
//             COMMIT, VoteReadOnly. Else records that id, deletes the row
//             and PREPARE TRANSACTION 'gid' in one round trip, and checks
//             that PREPARE's command tag says so (a transaction that had
//             failed answers ROLLBACK: VoteRollback): VoteCommit. A refused
//             PREPARE (max_prepared_transactions = 0, a serialization
//             failure, a deferred constraint) reports an event and throws:
//             the resource rolls back and votes VoteRollback.
//   commit    COMMIT PREPARED 'gid'. The gid gone (42704, a retry after a
//             commit, or an administrator's ROLLBACK PREPARED):
//             pg_xact_status(xid) committed: done; aborted:
//             HeuristicRollback; anything else HeuristicHazard. Without the
//             xid (a branch re-created after a restart): the row still
//             there means rolled back (HeuristicRollback), else committed.
//             A failure on the branch's own connection is tried again on
//             a fresh one; a database that cannot be reached: TRANSIENT
//             (the coordinator retries; the branch stays prepared).
//   rollback  ROLLBACK PREPARED 'gid'; the gid gone is fine (unless the
//             xid says committed: HeuristicCommit). Then the row goes.
//   Either, when another session is ending the same branch at that moment
//   (55000, "is busy": the recovery scan below may reach a branch whose
//   own second phase is under way), waits for it, trying again every 5 ms
//   for at most 5 s, and then goes on as above with the gid gone.
//
// A test can make the process die or wait (platform/base/CrashPoint.h) at
// "branch_after_prepare", "branch_before_commit" and "branch_after_commit".
//
// Recovery. At start and then, while a branch of this pool may be waiting,
// every recovery_scan_period, a thread lists the prepared branches of this
// database (pg_prepared_xacts, database = current_database()) whose gid
// parses as a BranchName of this node and branch qualifier (of any epoch),
// and asks each one's recovery coordinator replay_completion (with the
// branch's Resource reference, the one in `poa` under the gid; the call is
// bounded by call_timeout): StatusCommitted or StatusCommitting: COMMIT
// PREPARED; StatusRolledBack, StatusRollingBack, StatusMarkedRollback:
// ROLLBACK PREPARED; StatusNoTransaction or OBJECT_NOT_EXIST: ROLLBACK
// PREPARED once the next scan hears the same (a coordinator may say so for
// a moment while a committed transaction passes to its re-driver);
// anything else (still deciding, unreachable): asked again next time. Rows of an
// earlier epoch whose branch is no longer prepared are deleted. The scan
// opens a connection of its own with the pool's opener (not one of the
// pool's: a pool full of waiting transactions never stalls it).
//
// Thread-safe. m_mutex guards the scan thread's wake-ups only; it is never
// held during a database or CORBA call.
#ifndef ZV_RESOURCES_POSTGRES_BRANCHES_H
#define ZV_RESOURCES_POSTGRES_BRANCHES_H

#include <CosTransactions.hh>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/base/ZV_Mutex.h"
#include "resources/BranchName.h"
#include "resources/Connection.h"
#include "resources/LocalTransactionResource.h"

namespace ZV_Resources {

struct TwoPhaseOptions {
  std::string node;    // this node's name (the coordinator's --node, or the application's)
  std::string epoch;   // this run's boot epoch or run id: different at every start
  std::string branch;  // the pool's branch qualifier: different for every pool of the node
  // The ORB (for the stringified references) and the POA of the pool's
  // resources: PERSISTENT, USER_ID, USE_DEFAULT_SERVANT, RETAIN, MULTIPLE_ID, in an
  // ORB on a fixed endpoint, the same name at every start, one per pool
  // (ConnectionPool::make_branch_poa makes one). The pool installs its
  // default servant (a RecoveredBranch) there.
  CORBA::ORB_var orb;
  PortableServer::POA_var poa;
  std::chrono::milliseconds recovery_scan_period{10000};
  std::chrono::milliseconds call_timeout{5000};  // each replay_completion
};

class PostgresBranches : public std::enable_shared_from_this<PostgresBranches> {
 public:
  using Opener = std::function<std::unique_ptr<Connection>()>;
  using Events = std::function<void(const std::string&)>;

  // Keeps everything; nothing is started yet. Made with make_shared (the
  // branches' callables keep it alive).
  PostgresBranches(Opener open, TwoPhaseOptions options, Events events);
  // Stops the scan thread (waits for a scan under way: bounded by the
  // call and database time-outs). The pool calls it when it goes (the
  // branches' callables may keep this object longer); then the destructor.
  void stop() ZV_EXCLUDES(m_mutex);
  ~PostgresBranches();
  PostgresBranches(const PostgresBranches&) = delete;
  PostgresBranches& operator=(const PostgresBranches&) = delete;

  // Makes the table when missing, reports max_prepared_transactions = 0
  // as an event, and starts the scan thread (which scans at once). A
  // database that cannot be reached is reported; the thread tries again.
  void start() ZV_EXCLUDES(m_mutex);

  // The gid of this pool's branch of the transaction `otid`; nothing when
  // it does not fit (tid longer than BranchName::max_tid).
  std::optional<BranchName> name_for(const CosTransactions::otid_t& otid) const;
  // Whether `name` is a branch of this pool (this node, this qualifier).
  bool ours(const BranchName& name) const;

  // The local transaction of branch `name` on `connection`, with the
  // two-phase callables described above (which hold this object).
  LocalTransaction transaction(std::shared_ptr<Connection> connection, const BranchName& name);

  // Ending a branch by its gid on a connection of its own (a branch
  // re-created after a restart): as described above, `xid` empty.
  void commit_prepared(const BranchName& name, const std::string& xid = "");
  void rollback_prepared(const BranchName& name, const std::string& xid = "");
  // Whether the branch is prepared now. Throws DatabaseError.
  bool is_prepared(const BranchName& name);
  // Deletes the branch's row (after a heuristic outcome was forgotten).
  void forget(const BranchName& name);

  // One recovery scan now; the number of this pool's branches still
  // prepared after it. Scans run one at a time (the scan thread's). Throws DatabaseError when the database cannot be
  // reached.
  std::size_t scan();

  const TwoPhaseOptions& options() const { return m_options; }
  void report(const std::string& text) const;

 private:
  void commit_on(Connection& c, const BranchName& name, const std::string& xid);
  void rollback_on(Connection& c, const BranchName& name, const std::string& xid);
  // Deletes the recovery row of `name`, unless another session holds it.
  void delete_row(Connection& c, const BranchName& name);
  void run() ZV_EXCLUDES(m_mutex);
  void wake() ZV_EXCLUDES(m_mutex);

  const Opener m_open;
  const TwoPhaseOptions m_options;
  const Events m_events;

  ZV_Mutex m_mutex;  // innermost; guards the fields below
  std::condition_variable_any m_changed;
  bool m_stopping ZV_GUARDED_BY(m_mutex) = false;
  bool m_prepared ZV_GUARDED_BY(m_mutex) = false;  // a branch prepared since the last scan
  // Gids whose coordinator said once that it has no such transaction.
  std::set<std::string> m_gone_once ZV_GUARDED_BY(m_mutex);
  std::thread m_thread;  // started by start(), joined by stop() (pool's thread only)
};

}  // namespace ZV_Resources

#endif
