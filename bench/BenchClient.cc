/*
 * Runs the driver's side of CORBA: the constructor brings up the ORB and its root POA, then
 * activates a resource and a synchronization per client thread and the callback object. Each
 * servant goes through activate(), which returns a reference that is narrowed and kept in a
 * member. The local factory and the user-id POA are made on first request and cached without a
 * lock. The destructor drops the references before it destroys the ORB.
 */
#include "bench/BenchClient.h"

#include "platform/base/CountedPtr.h"

#include <string>
#include <utility>

namespace ZV_BenchDriver {

BenchClient::BenchClient(const BenchOptions& o, const ZV_CORBA::TlsFiles* tls) {
  if (tls) ZV_CORBA::TlsLoader::install(*tls);
  std::vector<std::string> args{"ots-vesk-bench",
                                "-ORBendPoint", "giop:tcp:127.0.0.1:0",
                                // No LocateRequest before the first call on each
                                // new transaction reference.
                                "-ORBverifyObjectExistsAndType", "0",
                                "-ORBmaxGIOPConnectionPerServer",
                                std::to_string(o.connections())};
  if (tls) {
    args.emplace_back("-ORBendPoint");
    args.emplace_back("giop:ssl:127.0.0.1:0");
  }
  args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
  // The pointers lead into the strings of `args`, so `args` must not change or go away until
  // ORB_init has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  m_orb = ZV_CORBA::ORB_init(argc, argv.data(), "ots-vesk-bench");
  CORBA::Object_var obj = m_orb->resolve_initial_references("RootPOA");
  m_root = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var manager = m_root->the_POAManager();
  // A POA manager starts out holding requests; until it is activated, calls to the participants
  // would wait.
  manager->activate();

  ZV_Bench::Pinger::_nil();  // made before any thread can race for it
  for (int i = 0; i < o.max_threads(); ++i) {
    Participants p;
    obj = activate(new BenchResource);
    p.resource = CosTransactions::Resource::_narrow(obj.in());
    obj = activate(new BenchSynchronization);
    p.synchronization = CosTransactions::Synchronization::_narrow(obj.in());
    m_participants.push_back(std::move(p));
  }
  obj = activate(new CallbackPing);
  m_callback = ZV_Bench::Pinger::_narrow(obj.in());
}

BenchClient::~BenchClient() {
  m_local_factory = CosTransactions::TransactionFactory::_nil();
  m_participants.clear();
  m_callback = ZV_Bench::Pinger::_nil();
  m_user_id_poa = PortableServer::POA::_nil();
  m_root = PortableServer::POA::_nil();
  // An exception that left the destructor would end the process, so a failing shutdown is
  // swallowed.
  try {
    m_orb->destroy();
  } catch (...) {
  }
}

CosTransactions::TransactionFactory_ptr BenchClient::local_factory() {
  // Nil means not resolved yet. A narrow that yields nil is not remembered either: the next call
  // resolves again.
  if (CORBA::is_nil(m_local_factory.in())) {
    CORBA::Object_var obj = m_orb->resolve_initial_references("TransactionFactory");
    m_local_factory = CosTransactions::TransactionFactory::_narrow(obj.in());
  }
  return m_local_factory.in();
}

PortableServer::POA_ptr BenchClient::user_id_poa() {
  if (CORBA::is_nil(m_user_id_poa.in())) {
    CORBA::PolicyList policies(1);
    // The constructor argument only reserves room; the length must be set before element 0 may be
    // assigned.
    policies.length(1);
    policies[0] = m_root->create_id_assignment_policy(PortableServer::USER_ID);
    PortableServer::POAManager_var manager = m_root->the_POAManager();
    m_user_id_poa = m_root->create_POA("bench_user_ids", manager.in(), policies);
    policies[0]->destroy();
  }
  return m_user_id_poa.in();
}

CORBA::Object_ptr BenchClient::activate(PortableServer::ServantBase* servant) {
  // The caller's reference goes to the POA.
  const auto owned = ZV_CORBA::adopt(servant);
  PortableServer::ObjectId_var id = m_root->activate_object(servant);
  return m_root->id_to_reference(id.in());
}

}  // namespace ZV_BenchDriver
