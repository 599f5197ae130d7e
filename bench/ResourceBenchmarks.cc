/*
 * Times a one-row database update made inside a distributed transaction against the same update in
 * a plain local one. `bench_resources` supplies an opener for each database, and `measure` does
 * the rest: it creates the table, builds both operations, has them timed as a pair and adds the
 * row. Both sides open their connections with the same opener, so they work on the same database
 * and differ only in how the transaction is run.
 */
#include "bench/ResourceBenchmarks.h"

#include <ZV_OTS_Current.hh>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/Interleaved.h"
#include "bench/Rows.h"
#include "resources/ConnectionPool.h"
#include "resources/PostgresConnection.h"
#include "resources/SqliteConnection.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

namespace {

using ZV_Resources::Connection;
using ZV_Resources::ConnectionPool;
using ZV_Resources::Param;

// Shared by both operations, so that the SQL text cannot differ between them.
constexpr const char* kDeposit = "UPDATE accounts SET balance = balance + $1 WHERE name = $2";

// The deposit through the service against the local one, on connections
// that `open` makes; one row named `name`.
void measure(Context& ctx, const std::string& name, const ConnectionPool::Opener& open) {
  const BenchOptions& o = ctx.options;
  std::unique_ptr<Connection> local = open();
  local->execute("CREATE TABLE accounts (name TEXT PRIMARY KEY, balance BIGINT NOT NULL)");
  // Each side updates a row of its own. The table must be filled before the first timed operation,
  // since the update inserts nothing.
  local->execute("INSERT INTO accounts VALUES ('service', 0), ('local', 0)");

  CORBA::Object_var obj = ctx.client->orb()->resolve_initial_references("TransactionCurrent");
  CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
  obj = ctx.client->orb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
  CosTransactions::TransactionFactory_ptr factory = ctx.client->local_factory();
  ConnectionPool::Options options;
  options.size = 1;
  // Declared after `current` and `poa`, so it is destroyed before those references are released.
  ConnectionPool pool(open, current.in(), poa.in(), options);

  // The service's transaction in the driver's ORB, as Current.begin makes
  // it, and its commit; the database transaction joins it.
  const Op through_service = [&] {
    CosTransactions::Control_var control = factory->create(0);
    // Makes the new transaction the calling thread's current one. This has to precede `join`,
    // which is given no transaction and works with the `current` handed to the pool.
    current->resume(control.in());
    pool.join()->execute(kDeposit, {Param{std::int64_t{1}}, std::string("service")});
    // The argument true asks for heuristic outcomes to be reported to the caller.
    current->commit(true);
  };
  const Op local_transaction = [&] {
    local->begin();
    local->execute(kDeposit, {Param{std::int64_t{1}}, std::string("local")});
    local->commit();
  };
  // Half the usual rounds, but at least 2: 9 gives 4, and 3 gives 2 rather than 1.
  const int rounds = o.quick ? 2 : std::max(2, o.rounds / 2);
  const int iterations = o.quick ? 20 : 200;
  const PairResult r = measure_pair(o, rounds, iterations, through_service, local_transaction);
  Row row = pair_row(name, r);
  row.note = "baseline: BEGIN, the same UPDATE, COMMIT on a connection of its own, no service";
  ctx.report.add(row);
}

}  // namespace

void bench_resources(Context& ctx) {
  ctx.report.section("a deposit (one UPDATE) in a transaction of the service, its database "
                     "transaction joined by ConnectionPool::join, in the driver's ORB");
  // Lives until the function returns, so the folder outlasts the connections opened on its file.
  ZV_Test::TempDir dir;
  const std::string file = dir.file("bench.db");
  measure(ctx, "deposit, SQLite (WAL)",
          [file] { return std::make_unique<ZV_Resources::SqliteConnection>(file); });

  if (!ZV_Test::PostgresCluster::available()) {
    // This row has no ratio and no verdict, so the table shows it and the summary leaves it out.
    Row row;
    row.name = "deposit, PostgreSQL";
    row.value = "skipped";
    row.note = "no PostgreSQL server programs in " + ZV_Test::PostgresCluster::bin_dir() +
               " (initdb, postgres)";
    ctx.report.add(row);
    return;
  }
  // Durable commits (fsync on), as a real database makes them.
  ZV_Test::PostgresCluster cluster(ZV_Test::PostgresCluster::Options{true});
  const std::string conninfo = cluster.conninfo();
  measure(ctx, "deposit, PostgreSQL",
          [conninfo] { return std::make_unique<ZV_Resources::PostgresConnection>(conninfo); });
}

}  // namespace ZV_BenchDriver
