// ZV_Resources::ConnectionPool: a few connections to one database, each
// serving one transaction of the transaction service at a time, and the
// one call a servant makes to work in its caller's transaction:
//
//   ZV_Resources::ConnectionPool::Lease lease = pool.join();
//   lease->execute("UPDATE accounts SET balance = balance + $1 WHERE name = $2",
//                  {amount, name});
//
// join() looks at the calling thread's current transaction (through the
// ORB's TransactionCurrent). The first join in a transaction takes an idle
// connection (opening one while fewer than `size` exist; waiting up to
// `wait` for one otherwise), begins its local transaction and registers a
// LocalTransactionResource for it with the transaction's coordinator.
// Later joins in the same transaction, in this process, get the same
// connection (one at a time: a second request of the transaction waits
// until the first one's lease ends). When the transaction completes (or
// its time-out or a shut-down rolls it back), the connection comes back:
// to the idle list when it is still usable, closed otherwise.
//
// Errors of join, all CORBA system exceptions for the servant to pass on:
//   TRANSACTION_REQUIRED   the thread has no transaction
//   TRANSACTION_ROLLEDBACK the transaction is over, ending, or can only roll back
//   TRANSIENT              no connection within `wait`, or the database could
//                          not open one or begin a transaction
// and what the coordinator's register_resource raises otherwise (IMP_LIMIT
// when another resource already took the transaction's single place).
//
// Two-phase mode (Options::two_phase, for a coordinator that runs
// two-phase commit, on PostgreSQL only): each transaction's connection is
// a branch that prepares (PostgresBranches says how, and how its recovery
// works); its resource is active in the two-phase POA under the branch's
// gid, so that its reference stays the same when the application restarts,
// and a RecoveredBranch (the POA's default servant) serves the gids of
// branches an earlier run left prepared. join then raises IMP_LIMIT for a transaction whose tid is too
// long for a gid. Without two_phase nothing of this exists: prepare votes
// VoteRollback as LocalTransactionResource says.
//
// Last-resource mode (Options::last_resource, for a database that cannot
// prepare, such as SQLite, under a coordinator that runs two-phase
// commit): each transaction's resource is a LastTransactionResource, which
// the coordinator commits in one phase after every other resource
// prepared; its commit keeps the outcome in the table OutcomeTable says
// (made at construction), in the same local transaction as the work. It is
// active in its persistent POA under the transaction's name, and a
// RecordedOutcome (the POA's default servant) answers for the names not
// active, from the table, also after a restart. join raises IMP_LIMIT for
// a transaction whose tid is too long for a name, and the coordinator's
// register_resource IMP_LIMIT when the transaction has such a resource
// already (of another pool or process): one per transaction. It must be
// registered with the top-level coordinator: a subordinate (an imported
// transaction) that holds one votes to roll back when its superior asks it
// to prepare.
//
// Thread-safe. Lock order: m_mutex (of the shared state) is never held
// while a resource's lock is taken, while a database is called, or during
// a CORBA call.
#ifndef ZV_RESOURCES_CONNECTION_POOL_H
#define ZV_RESOURCES_CONNECTION_POOL_H

#include <CosTransactions.hh>
#include <ZV_OTS_Current.hh>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/CountedPtr.h"
#include "resources/Connection.h"
#include "resources/DatabaseError.h"
#include "resources/LocalTransactionResource.h"
#include "resources/PostgresBranches.h"

namespace ZV_Resources {

struct LastResourceOptions {
  // The ORB (for POACurrent) and the POA of the pool's resources:
  // PERSISTENT, USER_ID, USE_DEFAULT_SERVANT, RETAIN, MULTIPLE_ID, in an ORB
  // on a fixed endpoint, the same name at every start.
  CORBA::ORB_var orb;
  PortableServer::POA_var poa;
};

class ConnectionPool {
  struct State;  // shared with the resources' callables, which may outlive the pool

 public:
  // Opens a new connection; throws DatabaseError (or anything else) when
  // it cannot.
  using Opener = std::function<std::unique_ptr<Connection>()>;

  struct Options {
    std::size_t size = 4;                          // connections at most
    std::chrono::milliseconds wait{10000};         // for an idle one
    // Called (when set) once per transaction that had a connection here,
    // after the connection went back: its name and its outcome. No lock
    // of the pool is held; it may run on any thread.
    std::function<void(const std::string& transaction, Outcome outcome)> on_end;
    // Two-phase mode (see above); its POA must be PERSISTENT, USER_ID,
    // USE_DEFAULT_SERVANT, RETAIN and MULTIPLE_ID (make_branch_poa), one per pool: the
    // pool installs its default servant there.
    std::optional<TwoPhaseOptions> two_phase{};
    // Last-resource mode (see above; not with two_phase); its POA as
    // two_phase's (make_branch_poa), one per pool.
    std::optional<LastResourceOptions> last_resource{};
    // Called (when set) with a line for the application's log: a branch
    // that cannot prepare (say, max_prepared_transactions = 0), one ended
    // by the recovery scan, a heuristic outcome. Any thread, no lock held.
    std::function<void(const std::string& text)> on_event{};
  };

  // A POA for Options::two_phase: child `name` of `parent`, under
  // `manager` (nil: a new manager, holding until the caller activates
  // it), PERSISTENT, USER_ID, USE_DEFAULT_SERVANT, RETAIN, MULTIPLE_ID.
  // Its references survive a restart when the ORB listens on the same
  // endpoint (-ORBendPoint giop:tcp:HOST:PORT) and the name is the same.
  // At a restart, make every pool's POA under one holding manager, then
  // the pools, then activate it: a pool's recovery scan makes the
  // coordinator re-send its commits to every branch of the transaction at
  // once, and one that met no POA (OBJECT_NOT_EXIST) would count as gone.
  static PortableServer::POA_ptr make_branch_poa(PortableServer::POA_ptr parent, const char* name,
                                                PortableServer::POAManager_ptr manager);

  // `current` is the ORB's TransactionCurrent and `poa` an active POA in
  // which the resources are activated (both duplicated here). In
  // last-resource mode it makes the outcome table first, and throws
  // DatabaseError when it cannot; std::invalid_argument with both modes.
  ConnectionPool(Opener open, CosTransactions::Current_ptr current, PortableServer::POA_ptr poa,
                 Options options);
  ConnectionPool(Opener open, CosTransactions::Current_ptr current, PortableServer::POA_ptr poa);
  // Closes the idle connections. Connections still in transactions are
  // closed when those end.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The connection of the calling thread's current transaction, held for
  // the lease's lifetime. Move-only; the lease must end on the thread that
  // made it, before the servant's upcall returns.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    // Gives the connection back to its transaction (not to the pool: the
    // transaction keeps it until it completes).
    ~Lease();

    Connection& connection() const { return *m_connection; }
    Connection* operator->() const { return m_connection.get(); }

    // Marks the transaction rollback-only (on its coordinator) and the
    // local transaction as able only to roll back. For a servant that
    // raises a user exception after work that must not count.
    void rollback_only();
    // For a statement that failed with `error`: rollback_only(), then
    // CORBA::TRANSACTION_ROLLEDBACK (COMPLETED_NO).
    [[noreturn]] void fail(const DatabaseError& error);

   private:
    friend class ConnectionPool;
    // Takes over the caller's hold on `resource`.
    Lease(ZV_CORBA::CountedPtr<LocalTransactionResource> resource,
          std::shared_ptr<Connection> connection, CosTransactions::Coordinator_ptr coordinator);
    ZV_CORBA::CountedPtr<LocalTransactionResource> m_resource;  // null once moved from
    std::shared_ptr<Connection> m_connection;
    CosTransactions::Coordinator_var m_coordinator;
  };

  Lease join();

  // A connection for work outside any transaction (its statements commit
  // one by one): set-up, or reading committed data. Returned to the pool
  // at the end of the object's life.
  class Borrowed {
   public:
    Borrowed(Borrowed&& other) noexcept;
    Borrowed& operator=(Borrowed&&) = delete;
    ~Borrowed();
    Connection& connection() const { return *m_connection; }
    Connection* operator->() const { return m_connection.get(); }

   private:
    friend class ConnectionPool;
    Borrowed(std::shared_ptr<State> state, std::shared_ptr<Connection> connection);
    std::shared_ptr<State> m_state;
    std::shared_ptr<Connection> m_connection;
  };

  // Waits up to `wait` for a connection, as join does; TRANSIENT when none
  // comes or one cannot be opened.
  Borrowed borrow();

  // Counts for tests and diagnostics: connections open (idle or in use),
  // idle, and transactions of this process that hold one.
  std::size_t open_count() const;
  std::size_t idle_count() const;
  std::size_t transaction_count() const;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace ZV_Resources

#endif
