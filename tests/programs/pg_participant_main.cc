// pg_participant: an application process with two ConnectionPools in
// two-phase mode on two PostgreSQL databases, for the tests of their
// recovery after the process dies.
//
//   pg_participant --factory CORBALOC --port PORT --node NAME --epoch E
//                  --a CONNINFO --b CONNINFO [--work ID --die-at prepare|commit]
//                  [--period MS]
//
// Its ORB listens on giop:tcp:127.0.0.1:PORT only, and each pool has its
// own persistent POA ("branches-a", "branches-b"), so that a branch's
// reference is the same in every run. With --work ID it begins a
// transaction, inserts row ID in table items of both databases, registers
// a resource of its own, and commits. That resource's prepare waits (up to
// 20 s) until both databases list a prepared branch, then, with --die-at
// prepare, ends the process (_exit(3)); with --die-at commit it votes to
// commit and ends the process when asked to commit. Without it, it only runs
// the pools' recovery. Prints "ready" once the pools are up; ends when its
// standard input is closed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/orb/ZV_ORB.h"
#include "resources/ConnectionPool.h"
#include "resources/PostgresConnection.h"
#include "tests/support/ParticipantProgram.h"

namespace {

using namespace ZV_Resources;

class DyingResource : public virtual POA_CosTransactions::Resource {
 public:
  DyingResource(std::vector<std::string> databases, bool at_prepare)
      : m_databases(std::move(databases)), m_at_prepare(at_prepare) {}

  CosTransactions::Vote prepare() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all_prepared() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_at_prepare) die();
    return CosTransactions::VoteCommit;
  }
  void rollback() override {}
  void commit() override { die(); }
  void commit_one_phase() override { die(); }
  void forget() override {}

 private:
  bool all_prepared() {
    try {
      for (const std::string& info : m_databases) {
        PostgresConnection c(info);
        if (c.execute("SELECT 1 FROM pg_prepared_xacts WHERE database = current_database()")
                .empty()) {
          return false;
        }
      }
      return true;
    } catch (const DatabaseError&) {
      return false;
    }
  }
  [[noreturn]] static void die() {
    std::fflush(nullptr);
    ::_exit(3);
  }

  const std::vector<std::string> m_databases;
  const bool m_at_prepare;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::map<std::string, std::string>> options =
      ZV_Test::pair_options(argc, argv, {"--factory", "--port", "--node", "--epoch", "--a", "--b"});
  if (!options) return 2;
  std::map<std::string, std::string>& opt = *options;
  try {
    ZV_Test::ParticipantOrb p = ZV_Test::participant_orb("pg_participant", opt["--port"], opt["--factory"]);
    ZV_CORBA::ZV_ORB_var orb = p.orb;
    PortableServer::POA_var root = p.root;
    PortableServer::POAManager_var manager = p.manager;
    CosTransactions::Current_var current = p.current;
    CORBA::Object_var obj;
    const std::chrono::milliseconds period(opt.count("--period") ? std::stoi(opt["--period"]) : 200);

    // Both pools' POAs first, under a manager of their own that holds
    // requests until both pools are up.
    PortableServer::POA_var poa_a =
        ConnectionPool::make_branch_poa(root.in(), "branches-a", PortableServer::POAManager::_nil());
    PortableServer::POAManager_var branches_manager = poa_a->the_POAManager();
    PortableServer::POA_var poa_b =
        ConnectionPool::make_branch_poa(root.in(), "branches-b", branches_manager.in());
    auto pool = [&](const std::string& which) {
      TwoPhaseOptions two;
      two.node = opt["--node"];
      two.epoch = opt["--epoch"];
      two.branch = which;
      two.orb = CORBA::ORB::_duplicate(orb.in());
      two.poa = PortableServer::POA::_duplicate(which == "a" ? poa_a.in() : poa_b.in());
      two.recovery_scan_period = period;
      ConnectionPool::Options o;
      o.size = 2;
      o.two_phase = two;
      o.on_event = [](const std::string& text) { std::cerr << "event: " << text << std::endl; };
      const std::string conninfo = opt["--" + which];
      return std::make_unique<ConnectionPool>(
          [conninfo] { return std::make_unique<PostgresConnection>(conninfo); }, current.in(),
          root.in(), o);
    };
    std::unique_ptr<ConnectionPool> a = pool("a");
    std::unique_ptr<ConnectionPool> b = pool("b");
    manager->activate();
    branches_manager->activate();
    std::cout << "ready" << std::endl;

    if (opt.count("--work")) {
      const std::int64_t id = std::stoll(opt["--work"]);
      current->begin();
      {
        ConnectionPool::Lease la = a->join();
        la->execute("INSERT INTO items (id) VALUES ($1)", {id});
      }
      {
        ConnectionPool::Lease lb = b->join();
        lb->execute("INSERT INTO items (id) VALUES ($1)", {id});
      }
      auto* dying = new DyingResource({opt["--a"], opt["--b"]}, opt["--die-at"] == "prepare");
      PortableServer::ObjectId_var oid = root->activate_object(dying);
      dying->_remove_ref();
      obj = root->id_to_reference(oid.in());
      CosTransactions::Resource_var r = CosTransactions::Resource::_narrow(obj.in());
      CosTransactions::Control_var control = current->get_control();
      CosTransactions::Coordinator_var coord = control->get_coordinator();
      CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
      current->commit(true);
      std::cout << "committed" << std::endl;  // not expected: the resource ends the process
    }
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    b.reset();
    a.reset();
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::cerr << "CORBA exception " << e._name() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
