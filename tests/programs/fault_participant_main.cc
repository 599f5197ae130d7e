// fault_participant: a process whose participants fail the way a real
// process fails: it dies in the middle of a call, or its ORB goes away
// while the process lives on.
//
//   fault_participant [--die-in OP] [--endpoint ADDR [--persistent]] [--input-fd N]
//   fault_participant --client FACTORY [--timeout S] [--enlist] [--input-fd N]
//
// It hosts a Resource "p.r" and a Synchronization "p.s" and prints
// "resource: IOR" and "synchronization: IOR". It listens on ADDR
// (giop:tcp:127.0.0.1:PORT; by default a free port). With --persistent
// they live in a PERSISTENT POA "p" under the object ids "p.r" and "p.s",
// so that a process started again with the same ADDR serves the references
// an earlier one handed out. Every call they receive is
// printed as "call: p.r.rollback" (flushed) when it arrives; with --die-in
// the process kills itself (SIGKILL) inside that operation, before
// replying: before_completion, after_completion, commit_one_phase,
// rollback, prepare, commit or forget.
//
// With --client it is a client of the service: it creates a transaction
// with time-out S (default 1) through FACTORY (an IOR or corbaloc address),
// registers p.r and p.s with it when --enlist is given, and prints
// "coordinator: IOR".
//
// Then "ready". Commands, one a line on standard input (or on descriptor N,
// which --input-fd makes the standard input):
//   shutdown-orb  shuts the ORB down and prints "orb: down"; the process
//                 stays until its input ends
//   die           SIGKILL, at once
// At the end of its input it shuts down and exits with 0.
#include <CosTransactions.hh>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/CallLog.h"
#include "tests/support/Participants.h"

namespace {

using namespace ZV_Test;

std::mutex output_mutex;
std::string die_in;

void print(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reports the call `call` of operation `op` and dies there when told to:
// the caller gets no reply.
void arrived(const std::string& call, const std::string& op) {
  print("call: " + call);
  if (op == die_in) raise(SIGKILL);
}

// after_completion has no callback of its own in the test participant.
class Synchronization : public TestSynchronization {
 public:
  using TestSynchronization::TestSynchronization;
  void after_completion(CosTransactions::Status status) override {
    TestSynchronization::after_completion(status);
    arrived("p.s.after_completion(" + status_name(status) + ")", "after_completion");
  }
};

// Activates `servant` in `poa`, under the object id `name` when the POA
// assigns none itself, and prints its reference after `label`.
template <class T>
typename T::_ptr_type activate(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa,
                               PortableServer::ServantBase* servant, const char* label,
                               const char* name, bool user_ids) {
  PortableServer::ObjectId_var id;
  if (user_ids) {
    id = PortableServer::string_to_ObjectId(name);
    poa->activate_object_with_id(id.in(), servant);
  } else {
    id = poa->activate_object(servant);
  }
  CORBA::Object_var obj = poa->id_to_reference(id.in());
  CORBA::String_var ior = orb->object_to_string(obj.in());
  print(std::string(label) + ": " + ior.in());
  return T::_narrow(obj.in());
}

int usage() {
  std::fprintf(stderr,
               "usage: fault_participant [--die-in OP] [--endpoint ADDR [--persistent]] | "
               "--client FACTORY [--timeout S] [--enlist]; [--input-fd N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string factory_address;
  CORBA::ULong timeout = 1;
  bool enlist = false;
  bool persistent = false;
  std::string endpoint = "giop:tcp:127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--die-in" && has_value) {
      die_in = argv[++i];
    } else if (a == "--client" && has_value) {
      factory_address = argv[++i];
    } else if (a == "--timeout" && has_value) {
      timeout = static_cast<CORBA::ULong>(std::stoul(argv[++i]));
    } else if (a == "--enlist") {
      enlist = true;
    } else if (a == "--endpoint" && has_value) {
      endpoint = argv[++i];
    } else if (a == "--persistent") {
      persistent = true;
    } else if (a == "--input-fd" && has_value) {
      const int fd = std::stoi(argv[++i]);
      if (dup2(fd, STDIN_FILENO) < 0) return usage();
      close(fd);
    } else {
      return usage();
    }
  }
  const bool client = !factory_address.empty();
  if (persistent && (client || endpoint.rfind(":0") == endpoint.size() - 2)) return usage();

  std::vector<std::string> args{"fault_participant", "-ORBendPoint", endpoint};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int ac = static_cast<int>(args.size());
  CORBA::ORB_var orb = CORBA::ORB_init(ac, av.data());
  CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj.in());
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = PortableServer::POA::_duplicate(root.in());
  if (persistent) {
    CORBA::PolicyList policies(2);
    policies.length(2);
    policies[0] = root->create_lifespan_policy(PortableServer::PERSISTENT);
    policies[1] = root->create_id_assignment_policy(PortableServer::USER_ID);
    poa = root->create_POA("p", manager.in(), policies);
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  }
  manager->activate();

  CallLog log;
  PortableServer::Servant_var<TestResource> r = new TestResource(log, "p.r");
  r->hook = [](const std::string& op) { arrived("p.r." + op, op); };
  PortableServer::Servant_var<Synchronization> s = new Synchronization(log, "p.s");
  s->before_action = [] { arrived("p.s.before_completion", "before_completion"); };
  CosTransactions::Resource_var rref = activate<CosTransactions::Resource>(
      orb.in(), poa.in(), r.in(), "resource", "p.r", persistent);
  CosTransactions::Synchronization_var sref = activate<CosTransactions::Synchronization>(
      orb.in(), poa.in(), s.in(), "synchronization", "p.s", persistent);

  if (client) {
    CORBA::Object_var fobj = orb->string_to_object(factory_address.c_str());
    CosTransactions::TransactionFactory_var factory =
        CosTransactions::TransactionFactory::_narrow(fobj.in());
    CosTransactions::Control_var control = factory->create(timeout);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    if (enlist) {
      CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(rref.in());
      coord->register_synchronization(sref.in());
    }
    CORBA::String_var ior = orb->object_to_string(coord.in());
    print(std::string("coordinator: ") + ior.in());
  }
  print("ready");

  bool orb_down = false;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "die") {
      raise(SIGKILL);
    } else if (command == "shutdown-orb" && !orb_down) {
      orb->shutdown(true);
      orb_down = true;
      print("orb: down");
    }
  }
  rref = CosTransactions::Resource::_nil();
  sref = CosTransactions::Synchronization::_nil();
  poa = PortableServer::POA::_nil();
  root = PortableServer::POA::_nil();
  if (!orb_down) orb->shutdown(true);
  orb->destroy();
  return 0;
}
