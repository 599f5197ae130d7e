#include "bench/TwoPhaseBenchmarks.h"

#include <CosTransactions.hh>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchParticipants.h"
#include "bench/Rows.h"
#include "bench/ThreadRunner.h"
#include "bench/TransactionOps.h"
#include "platform/orb/ZV_ORB.h"

namespace ZV_BenchDriver {

namespace {

// A transaction of `resources` (colocated, each voting to commit) and one
// synchronization, committed.
void transaction_of(CosTransactions::TransactionFactory_ptr factory,
                    const std::vector<CosTransactions::Resource_var>& resources,
                    CosTransactions::Synchronization_ptr sync) {
  CosTransactions::Control_var control = factory->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  for (const CosTransactions::Resource_var& r : resources) {
    CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(r.in());
  }
  coordinator->register_synchronization(sync);
  CosTransactions::Terminator_var terminator = control->get_terminator();
  terminator->commit(true);
}

}  // namespace

void bench_two_phase(Context& ctx) {
  ctx.report.section(
      "two-phase commit in the driver's process (create(0), register N resources + 1 "
      "synchronization, commit(true); the decision forced to a file log and ended), 1 thread");
  char tmpl[] = "/tmp/ots-vesk-bench-2pc.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a folder for the decision log");
  const std::string dir = tmpl;
  struct RemoveFolder {
    std::string dir;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_folder{dir};

  ZV_CORBA::ORBInitOptions init;
  init.overrides.emplace_back("plugins:ots_vesk:two_phase_commit", ZV_Config::Value(true));
  init.overrides.emplace_back("plugins:ots_vesk:log_directory",
                              ZV_Config::Value(dir + "/decisions"));
  init.overrides.emplace_back("plugins:ots_vesk:node_name", ZV_Config::Value(std::string("bench")));
  init.overrides.emplace_back("plugins:ots_vesk:max_transactions",
                              ZV_Config::Value(std::int64_t(0)));
  std::vector<std::string> args{"ots-vesk-bench-2pc"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = 1;
  ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argc, argv.data(), "ots-vesk-bench-2pc", &init);
  struct DestroyOrb {
    ZV_CORBA::ZV_ORB_ptr orb;
    ~DestroyOrb() {
      try {
        orb->destroy();
      } catch (...) {
      }
    }
  } destroy_orb{orb.in()};
  {
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    obj = orb->resolve_initial_references("TransactionFactory");
    CosTransactions::TransactionFactory_var factory =
        CosTransactions::TransactionFactory::_narrow(obj.in());
    std::vector<CosTransactions::Resource_var> four;
    for (int i = 0; i < 4; ++i) {
      PortableServer::Servant_var<BenchResource> servant = new BenchResource;
      PortableServer::ObjectId_var id = root->activate_object(servant.in());
      obj = root->id_to_reference(id.in());
      four.push_back(CosTransactions::Resource::_narrow(obj.in()));
    }
    const std::vector<CosTransactions::Resource_var> two(four.begin(), four.begin() + 2);
    PortableServer::Servant_var<BenchSynchronization> sync_servant = new BenchSynchronization;
    PortableServer::ObjectId_var sync_id = root->activate_object(sync_servant.in());
    obj = root->id_to_reference(sync_id.in());
    CosTransactions::Synchronization_var sync = CosTransactions::Synchronization::_narrow(obj.in());

    CosTransactions::TransactionFactory_ptr local = ctx.client->local_factory();
    const BenchOptions& o = ctx.options;
    const ThreadOp one_phase = [&](int) { local_transaction(local, ctx.client->participants(0)); };
    for (int n : {2, 4}) {
      const std::vector<CosTransactions::Resource_var>& resources = n == 2 ? two : four;
      const ThreadOp op = [&](int) { transaction_of(factory.in(), resources, sync.in()); };
      for (int i = 0; i < std::max(10, o.warmup / 10); ++i) op(0);
      const RateResult r = measure_rates(1, o.seconds, o.throughput_rounds, op, one_phase);
      Row row = rate_row("two-phase, " + std::to_string(n) + " resources", r, "tx/s",
                         "tx/s one-phase");
      row.note = "baseline: the same transaction with 1 resource, in one phase; " +
                 fmt("%.1f us/tx against ", 1e6 / r.rate) + fmt("%.1f us/tx", 1e6 / r.baseline_rate);
      ctx.report.add(row);
    }
  }
}

}  // namespace ZV_BenchDriver
