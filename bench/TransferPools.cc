/*
 * Sets up two-phase connection pools on two databases and moves one unit between them inside the
 * caller's transaction. The constructor makes both branch POAs first, then a pool for each, and
 * activates the shared manager last, so no request is served before both pools exist. move() joins
 * the pools in turn, and an UPDATE that fails is handed to its lease.
 */
#include "bench/TransferPools.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "resources/PostgresConnection.h"

namespace ZV_BenchDriver {

using ZV_Resources::ConnectionPool;

TransferPools::TransferPools(CORBA::ORB_ptr orb, PortableServer::POA_ptr root,
                             const std::string conninfo[2], const std::string& node,
                             std::size_t size) {
  CORBA::Object_var obj = orb->resolve_initial_references("TransactionCurrent");
  m_current = CosTransactions::Current::_narrow(obj.in());
  // A new epoch at each start: the branches of an earlier run are told apart.
  const std::string epoch = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  m_poa[0] = ConnectionPool::make_branch_poa(root, "transfer-db0", PortableServer::POAManager::_nil());
  PortableServer::POAManager_var manager = m_poa[0]->the_POAManager();
  // The second POA gets the first one's manager, so the one activate() at the end opens both
  // together.
  m_poa[1] = ConnectionPool::make_branch_poa(root, "transfer-db1", manager.in());
  for (int i = 0; i < 2; ++i) {
    ZV_Resources::TwoPhaseOptions two;
    two.node = node;
    two.epoch = epoch;
    two.branch = "db" + std::to_string(i);
    two.orb = CORBA::ORB::_duplicate(orb);
    two.poa = PortableServer::POA::_duplicate(m_poa[i].in());
    ConnectionPool::Options options;
    options.size = size;
    options.two_phase = two;
    options.on_event = [i](const std::string& text) {
      std::fprintf(stderr, "transfer pool %d: %s\n", i, text.c_str());
    };
    // The lambda holds its own copy of the connection string, since conninfo is the caller's array
    // and may be gone when a connection is opened later.
    const ConnectionPool::Opener open = [c = conninfo[i]] {
      return std::make_unique<ZV_Resources::PostgresConnection>(c);
    };
    m_pool[i] = std::make_unique<ConnectionPool>(open, m_current.in(), root, options);
  }
  manager->activate();
}

TransferPools::~TransferPools() {
  // The pools go in reverse order of creation, while the members still hold the POAs and the
  // Current they were built with.
  m_pool[1].reset();
  m_pool[0].reset();
}

void TransferPools::move(long row) {
  static const char* const kSql[2] = {"UPDATE accounts SET balance = balance - 1 WHERE id = $1",
                                      "UPDATE accounts SET balance = balance + 1 WHERE id = $1"};
  // Database 0 comes first in every move, so two transfers of the same row queue there and cannot
  // each hold the row the other wants.
  for (int i = 0; i < 2; ++i) {
    ConnectionPool::Lease lease = m_pool[i]->join();
    try {
      lease->execute(kSql[i], {ZV_Resources::Param{std::int64_t{row}}});
    } catch (const ZV_Resources::DatabaseError& e) {
      lease.fail(e);
    }
  }
}

}  // namespace ZV_BenchDriver
