// simple_client: one transaction against a running transaction service.
//
//   simple_client [FACTORY] [TLS options] [-ORB<option> VALUE ...]
//
// FACTORY says where the service's TransactionFactory is:
//   corbaloc::127.0.0.1:PORT/TransactionFactory   the "factory:" line of ots-vesk-server
//   IOR:...                                       the "ior:" line, or any stringified reference
//   file:///path/to/factory.ior                   a file written by ots-vesk-server --ior-file
//   corbaname::127.0.0.1:PORT#NAME                a name bound with ots-vesk-server --naming
// Without FACTORY the ORB's initial reference "TransactionFactory" is used, so
//   simple_client -ORBInitRef TransactionFactory=corbaloc::127.0.0.1:PORT/TransactionFactory
// works too.
//
// With TLS (a service started with --tls-cert), give the client a
// certificate of the same CA, in the daemon's options:
//   --tls-cert FILE --tls-key FILE --tls-ca FILE [--tls-key-password-file FILE]
// and use the "factory:" line, corbaloc:ssliop:127.0.0.1:PORT/TransactionFactory.
// Its own participants then listen on giop:ssl:127.0.0.1 only, and the
// service calls them over TLS. (--tls-ca alone makes a client without a
// certificate, which such a service refuses.)
//
// The program creates a transaction, registers a Resource and a
// Synchronization of its own (servants in this process, which the service
// calls back over IIOP), commits, and prints what the participants were told.
// Exit status 0 when the transaction committed, 1 otherwise.
//
// It is a plain omniORB client: all it needs from this project are the
// CosTransactions stubs, which come with libzv_platform.
#include <CosTransactions.hh>

#include <platform/orb/TlsLoader.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* status_name(CosTransactions::Status s) {
  switch (s) {
    case CosTransactions::StatusActive: return "StatusActive";
    case CosTransactions::StatusMarkedRollback: return "StatusMarkedRollback";
    case CosTransactions::StatusPrepared: return "StatusPrepared";
    case CosTransactions::StatusCommitted: return "StatusCommitted";
    case CosTransactions::StatusRolledBack: return "StatusRolledBack";
    case CosTransactions::StatusUnknown: return "StatusUnknown";
    case CosTransactions::StatusNoTransaction: return "StatusNoTransaction";
    case CosTransactions::StatusPreparing: return "StatusPreparing";
    case CosTransactions::StatusCommitting: return "StatusCommitting";
    case CosTransactions::StatusRollingBack: return "StatusRollingBack";
  }
  return "(unknown status)";
}

// The transaction's one Resource. The service commits in one phase, so a
// resource hears commit_one_phase() or rollback(); prepare(), commit() and
// forget() belong to two-phase commit and heuristics.
class ExampleResource : public POA_CosTransactions::Resource {
 public:
  CosTransactions::Vote prepare() override {
    std::puts("  resource: prepare");
    return CosTransactions::VoteCommit;
  }
  void rollback() override { std::puts("  resource: rollback"); }
  void commit() override { std::puts("  resource: commit"); }
  void commit_one_phase() override { std::puts("  resource: commit_one_phase"); }
  void forget() override { std::puts("  resource: forget"); }
};

// A Synchronization hears before_completion() before the resource is asked
// to commit (raising a system exception there rolls the transaction back)
// and after_completion() with the outcome.
class ExampleSynchronization : public POA_CosTransactions::Synchronization {
 public:
  void before_completion() override { std::puts("  synchronization: before_completion"); }
  void after_completion(CosTransactions::Status status) override {
    std::printf("  synchronization: after_completion(%s)\n", status_name(status));
  }
};

// FACTORY as an object reference (nil, after a message, for a file that
// cannot be read). omniORB's string_to_object reads IOR:, corbaloc: and
// corbaname:, but not file: URLs, so a file is read here.
CORBA::Object_ptr factory_reference(CORBA::ORB_ptr orb, const char* where) {
  if (!where) return orb->resolve_initial_references("TransactionFactory");
  const char* const file_prefix = "file://";
  if (std::strncmp(where, file_prefix, std::strlen(file_prefix)) != 0) {
    return orb->string_to_object(where);
  }
  const char* path = where + std::strlen(file_prefix);
  std::ifstream in(path);
  std::string ior;
  if (!std::getline(in, ior)) {
    std::fprintf(stderr, "simple_client: cannot read an IOR from %s\n", path);
    return CORBA::Object::_nil();
  }
  return orb->string_to_object(ior.c_str());
}

int run(CORBA::ORB_ptr orb, const char* where) {
  // Our servants live in the RootPOA; its manager must be active before the
  // service calls them back.
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();

  obj = factory_reference(orb, where);
  if (CORBA::is_nil(obj.in())) return 1;
  CosTransactions::TransactionFactory_var factory =
      CosTransactions::TransactionFactory::_narrow(obj.in());
  if (CORBA::is_nil(factory.in())) {
    std::fprintf(stderr, "simple_client: %s is not a TransactionFactory\n",
                 where ? where : "TransactionFactory");
    return 1;
  }

  // A transaction that the service rolls back by itself unless it is
  // completed within 30 seconds (0 would mean no time-out).
  CosTransactions::Control_var control = factory->create(30);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  CosTransactions::Terminator_var terminator = control->get_terminator();
  CORBA::String_var name = coordinator->get_transaction_name();
  std::printf("created transaction %s\n", name.in());

  // Servant_var holds our reference to each servant; activate_object gives
  // the POA one of its own, and _this() makes the object reference that the
  // service will call.
  PortableServer::Servant_var<ExampleResource> resource = new ExampleResource();
  PortableServer::Servant_var<ExampleSynchronization> sync = new ExampleSynchronization();
  PortableServer::ObjectId_var resource_id = poa->activate_object(resource.in());
  PortableServer::ObjectId_var sync_id = poa->activate_object(sync.in());
  CosTransactions::Resource_var resource_ref = resource->_this();
  CosTransactions::Synchronization_var sync_ref = sync->_this();

  // At most one Resource per transaction (a second raises IMP_LIMIT), any
  // number of Synchronizations. The RecoveryCoordinator is of no use with a
  // one-phase commit, but the _var still releases it.
  CosTransactions::RecoveryCoordinator_var recovery =
      coordinator->register_resource(resource_ref.in());
  coordinator->register_synchronization(sync_ref.in());
  std::puts("registered a resource and a synchronization; committing:");

  int status = 0;
  try {
    // commit returns once every participant has been called. true: report
    // heuristic outcomes as exceptions.
    terminator->commit(true);
    std::puts("committed");
  } catch (const CORBA::TRANSACTION_ROLLEDBACK& e) {
    // Minor 0x5a560a00 TIMEDOUT, 0x5a560a01 COMMIT_FAILED.
    std::printf("rolled back (TRANSACTION_ROLLEDBACK, minor 0x%lx)\n",
                static_cast<unsigned long>(e.minor()));
    status = 1;
  } catch (const CosTransactions::HeuristicHazard&) {
    std::puts("outcome unknown (HeuristicHazard)");
    status = 1;
  }

  // The transaction object is gone now; our servants are no longer needed.
  poa->deactivate_object(resource_id.in());
  poa->deactivate_object(sync_id.in());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A client with servants listens too. Keep it on loopback unless the
  // command line names an endpoint (omniORB's default is every interface).
  bool endpoint_given = false;
  for (int i = 1; i < argc; ++i) {
    endpoint_given = endpoint_given || std::strcmp(argv[i], "-ORBendPoint") == 0 ||
                     std::strcmp(argv[i], "-ORBendPointNoPublish") == 0;
  }
  // TLS: our options come out of argv, and the credentials are checked and
  // handed to omniORB before ORB_init.
  bool tls = false;
  try {
    const ZV_CORBA::TlsFiles files = ZV_CORBA::take_tls_arguments(argc, argv);
    if (files.any()) {
      ZV_CORBA::TlsLoader::install(files);
      tls = true;
    }
  } catch (const ZV_CORBA::TlsError& e) {
    std::fprintf(stderr, "simple_client: %s\n", e.what());
    return 1;
  }
  const char* loopback[][2] = {{"endPoint", tls ? "giop:ssl:127.0.0.1:" : "giop:tcp:127.0.0.1:"},
                               {nullptr, nullptr}};

  CORBA::ORB_var orb;
  int status = 1;
  try {
    // ORB_init takes its -ORB options out of argv; what remains is ours.
    orb = CORBA::ORB_init(argc, argv, "omniORB4", endpoint_given ? nullptr : loopback);
    if (argc > 2) {
      std::fprintf(stderr, "usage: %s [FACTORY] [-ORB<option> VALUE ...]\n", argv[0]);
      status = 2;
    } else {
      status = run(orb.in(), argc == 2 ? argv[1] : nullptr);
    }
  } catch (const CORBA::SystemException& e) {
    // TRANSIENT: nothing listens at the address; OBJECT_NOT_EXIST: the
    // service there has no such object (it was restarted, say).
    std::fprintf(stderr, "simple_client: %s (minor 0x%lx)\n", e._name(),
                 static_cast<unsigned long>(e.minor()));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "simple_client: %s\n", e._name());
  }
  if (!CORBA::is_nil(orb.in())) orb->destroy();
  return status;
}
