// Starts an ORB with the transaction service linked in, runs one
// transaction through the published factory, and one through Current that
// writes a row of an SQLite database (the resources library) in a
// temporary folder. Exit status 0 on success.
#include <CosTransactions.hh>
#include <ZV_OTS_Current.hh>
#include <platform/orb/ZV_ORB.h>
#include <resources/ConnectionPool.h>
#include <resources/SqliteConnection.h>
#include <stdlib.h>
#include <unistd.h>
#include <plugin/Watch.h>

#include <cstdio>
#include <memory>
#include <string>

// Exercises two ways of running a transaction on one ORB: a Control from the factory ended through
// its Terminator, then a connection pool used between Current's begin and commit. The watch is
// read between the two, since it expects exactly one commit and none live. The status starts at 1
// and becomes 0 only when the row reads back correctly, so an exception also ends in failure.
int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/zv_consumer.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/consumer.db";
  int status = 1;
  try {
    ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argc, argv, "consumer");
    CORBA::Object_var obj = orb->resolve_initial_references("TransactionFactory");
    CosTransactions::TransactionFactory_var factory =
        CosTransactions::TransactionFactory::_narrow(obj.in());
    CosTransactions::Control_var control = factory->create(10);
    CosTransactions::Terminator_var term = control->get_terminator();
    term->commit(true);
    // The installed snapshot interface sees the one transaction.
    const std::optional<ZV_OTS_Vesk_Watch::Snapshot> watch = ZV_OTS_Vesk_Watch::snapshot(orb.in());
    if (!watch || watch->counters.committed != 1 || watch->counters.live != 0) {
      std::fprintf(stderr, "consumer: the watch did not count the commit\n");
      orb->destroy();
      return 1;
    }
    std::puts("consumer: committed one transaction");

    obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var manager = poa->the_POAManager();
    // A POA manager starts in the holding state; requests to objects under the root POA would wait
    // until this call.
    manager->activate();
    obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
    auto open = [file] { return std::make_unique<ZV_Resources::SqliteConnection>(file); };
    {
      // The inner block destroys the pool before the ORB, whose Current and POA it was given.
      ZV_Resources::ConnectionPool pool(open, current.in(), poa.in());
      pool.borrow()->execute("CREATE TABLE t (v INTEGER)");
      current->begin();
      pool.join()->execute("INSERT INTO t VALUES ($1)", {ZV_Resources::Param{std::int64_t{42}}});
      current->commit(true);
      const auto rows = pool.borrow()->execute("SELECT v FROM t");
      // The integer 42 is compared as text, and exactly one row is required.
      if (rows.size() == 1 && rows[0][0] == std::string("42")) {
        std::puts("consumer: committed one row");
        status = 0;
      }
    }
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e._name());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
  }
  unlink(file.c_str());
  // SQLite's write-ahead log files may remain beside the database, and rmdir removes only an empty
  // folder.
  unlink((file + "-wal").c_str());
  unlink((file + "-shm").c_str());
  rmdir(dir);
  return status;
}
