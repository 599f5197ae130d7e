// The service's side of the transfer rows in one process: two
// ZV_Resources::ConnectionPool in two-phase mode, one on each of the two
// transfer databases (TransferDatabases.h), in the process's ORB, whose
// plug-in runs with two-phase commit. A transfer joins the calling
// thread's current transaction on both pools, so that each database's
// work is a branch that prepares when the transaction commits.
//
// The two branch POAs ("transfer-db0", "transfer-db1") are persistent
// under one manager that holds requests until both pools are up (a
// restarted process's recovery scans may ask for their branches at once),
// so the ORB must listen on a fixed endpoint for a restart to find them.
//
// Owns both pools. Made and destroyed on the main thread (destroy it after
// orb->shutdown(true) and before orb->destroy(), as the pools need the ORB
// while their transactions end); move() may run on any thread.
#ifndef ZV_BENCH_TRANSFER_POOLS_H
#define ZV_BENCH_TRANSFER_POOLS_H

#include <CosTransactions.hh>

#include <cstddef>
#include <memory>
#include <string>

#include "resources/ConnectionPool.h"

namespace ZV_BenchDriver {

class TransferPools {
 public:
  // Pools of at most `size` connections each on `conninfo[0]` and
  // `conninfo[1]`, their branches named after `node` (the plug-in's node
  // name) and a new epoch, their events on standard error. Activates the
  // branch POAs' manager; the caller activates the root POA's.
  TransferPools(CORBA::ORB_ptr orb, PortableServer::POA_ptr root, const std::string conninfo[2],
                const std::string& node, std::size_t size);
  ~TransferPools();
  TransferPools(const TransferPools&) = delete;
  TransferPools& operator=(const TransferPools&) = delete;

  // In the calling thread's current transaction: takes 1 from row `row`
  // of accounts in the first database, then adds 1 to it in the second.
  // Throws what ConnectionPool::join throws, and CORBA::TRANSACTION_ROLLEDBACK
  // when an UPDATE fails (the transaction is then rollback-only).
  void move(long row);

 private:
  CosTransactions::Current_var m_current;
  PortableServer::POA_var m_poa[2];
  std::unique_ptr<ZV_Resources::ConnectionPool> m_pool[2];
};

}  // namespace ZV_BenchDriver

#endif
