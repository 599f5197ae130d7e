// lr_participant: an application process with two ConnectionPools under a
// two-phase coordinator elsewhere: one on an SQLite file in last-resource
// mode (committed last, its outcome kept in the file) and one on a
// PostgreSQL database in two-phase mode, for the tests of a transaction
// that writes to both while the coordinator or this process dies.
//
//   lr_participant --factory CORBALOC --port PORT --node NAME --epoch E
//                  --sqlite PATH --pg CONNINFO [--work ID [--pg-work insert|read|fail]]
//                  [--period MS]
//
// Its ORB listens on giop:tcp:127.0.0.1:PORT only, and each pool has its
// own persistent POA ("last", "branches"), so that the resources'
// references are the same in every run. It makes the table items (id) in
// the SQLite file when missing (the PostgreSQL one must exist). With
// --work ID it begins a transaction, inserts row ID into items of both
// databases (with --pg-work read it only reads the PostgreSQL one; with
// fail it inserts two rows that break the deferred constraint "once" on
// items (k), so that its PREPARE fails) and commits, and prints
// "commit: ok" or "commit: " and what the commit raised. A test makes it die inside the SQLite commit with the
// crash points of resources/OutcomeTable.h. Prints "ready" once the pools
// are up; ends when its standard input is closed.
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/orb/MinorCodeNames.h"
#include "platform/orb/ZV_ORB.h"
#include "resources/ConnectionPool.h"
#include "resources/PostgresConnection.h"
#include "resources/SqliteConnection.h"
#include "tests/support/ParticipantProgram.h"

int main(int argc, char** argv) {
  using namespace ZV_Resources;
  std::optional<std::map<std::string, std::string>> options =
      ZV_Test::pair_options(argc, argv, {"--factory", "--port", "--node", "--epoch", "--sqlite", "--pg"});
  if (!options) return 2;
  std::map<std::string, std::string>& opt = *options;
  try {
    ZV_Test::ParticipantOrb p = ZV_Test::participant_orb("lr_participant", opt["--port"], opt["--factory"]);
    ZV_CORBA::ZV_ORB_var orb = p.orb;
    PortableServer::POA_var root = p.root;
    PortableServer::POAManager_var manager = p.manager;
    CosTransactions::Current_var current = p.current;
    CORBA::Object_var obj;
    const std::chrono::milliseconds period(opt.count("--period") ? std::stoi(opt["--period"]) : 200);

    const std::string path = opt["--sqlite"];
    const std::string conninfo = opt["--pg"];
    SqliteConnection(path).execute("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY)");

    // Both pools' POAs first, under a manager of their own that holds
    // requests until both pools are up.
    PortableServer::POA_var last_poa =
        ConnectionPool::make_branch_poa(root.in(), "last", PortableServer::POAManager::_nil());
    PortableServer::POAManager_var pools_manager = last_poa->the_POAManager();
    PortableServer::POA_var branch_poa =
        ConnectionPool::make_branch_poa(root.in(), "branches", pools_manager.in());

    ConnectionPool::Options lo;
    lo.size = 2;
    LastResourceOptions last;
    last.orb = CORBA::ORB::_duplicate(orb.in());
    last.poa = PortableServer::POA::_duplicate(last_poa.in());
    lo.last_resource = last;
    auto sqlite = std::make_unique<ConnectionPool>(
        [path] { return std::make_unique<SqliteConnection>(path); }, current.in(), root.in(), lo);

    ConnectionPool::Options po;
    po.size = 2;
    TwoPhaseOptions two;
    two.node = opt["--node"];
    two.epoch = opt["--epoch"];
    two.branch = "pg";
    two.orb = CORBA::ORB::_duplicate(orb.in());
    two.poa = PortableServer::POA::_duplicate(branch_poa.in());
    two.recovery_scan_period = period;
    po.two_phase = two;
    po.on_event = [](const std::string& text) { std::cerr << "event: " << text << std::endl; };
    auto pg = std::make_unique<ConnectionPool>(
        [conninfo] { return std::make_unique<PostgresConnection>(conninfo); }, current.in(),
        root.in(), po);
    manager->activate();
    pools_manager->activate();
    std::cout << "ready" << std::endl;

    if (opt.count("--work")) {
      const std::int64_t id = std::stoll(opt["--work"]);
      current->begin();
      {
        ConnectionPool::Lease l = sqlite->join();
        l->execute("INSERT INTO items (id) VALUES ($1)", {id});
      }
      {
        const std::string how = opt.count("--pg-work") ? opt["--pg-work"] : "insert";
        ConnectionPool::Lease l = pg->join();
        if (how == "read") {
          l->execute("SELECT count(*) FROM items");
        } else if (how == "fail") {
          l->execute("INSERT INTO items (id, k) VALUES ($1, 1), ($2, 1)", {id, id + 1000});
        } else {
          l->execute("INSERT INTO items (id) VALUES ($1)", {id});
        }
      }
      try {
        current->commit(true);
        std::cout << "commit: ok" << std::endl;
      } catch (const CORBA::Exception& e) {
        std::cout << "commit: " << ZV_CORBA::describe_exception(e) << std::endl;
      }
    }
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    pg.reset();
    sqlite.reset();
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::cerr << "CORBA exception " << ZV_CORBA::describe_exception(e) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
