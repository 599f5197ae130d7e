// ots_peer: a process with the transaction service plug-in and a
// ZV_Test::Peer object, for tests that need a second transaction service.
//
//   ots_peer [--events PATH] [--set KEY=VALUE]...
//
// Prints "peer: IOR" and "factory: IOR" when ready; ends when its standard
// input is closed (the test's end) or on SIGTERM.
#include <ZV_Test.hh>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ZV_OTS_Current.hh>
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>
#include <omniORB4/omniInterceptors.h>

#include "service/ObjectIds.h"
#include "platform/orb/ZV_ORB.h"
#include "platform/ots/OTSPolicy.h"
#include "tests/support/Participants.h"

namespace {

using namespace ZV_Test;

// The fault names a caller may pass as text. "RollbackOnly" is not among them because
// import_planned treats it as an action, not a fault. The map is filled before main and only read
// afterwards, so lookups need no lock.
const std::map<std::string, Fault> kFaults = {
    {"None", Fault::None},
    {"HeuristicHazard", Fault::HeuristicHazard},
    {"HeuristicMixed", Fault::HeuristicMixed},
    {"TransactionRolledBack", Fault::TransactionRolledBack},
    {"ObjectNotExist", Fault::ObjectNotExist},
    {"CommFailure", Fault::CommFailure},
    {"Unknown", Fault::Unknown},
};

// The fault `name` names; CORBA::BAD_PARAM for a name it does not know.
Fault fault_named(const char* name) {
  auto found = kFaults.find(name);
  if (found == kFaults.end()) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  return found->second;
}

// The raw transaction context of the request this thread serves, kept by an
// interceptor of the peer's own for Probe::received_context.
thread_local std::vector<CORBA::Octet> received;

// Runs as an omniORB interceptor for an incoming request, on the thread that goes on to serve it.
// That is how the thread-local copy made here reaches received_context.
CORBA::Boolean keep_received_context(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  // A thread serves one request after another. Without this, a request that carries no transaction
  // context would show the one left by an earlier request.
  received.clear();
  const IOP::ServiceContextList& contexts = info.giop_s.service_contexts();
  for (CORBA::ULong i = 0; i < contexts.length(); ++i) {
    if (contexts[i].context_id == IOP::TransactionService) {
      const CORBA::Octet* d = contexts[i].context_data.get_buffer();
      // Copies the bytes, since the sequence belongs to the request's own GIOP state.
      received.assign(d, d + contexts[i].context_data.length());
    }
  }
  // True lets omniORB go on to the interceptors that follow.
  return true;
}

// One implementation for two IDL interfaces: get_probe instantiates it with the Probe or the
// TransactionalProbe skeleton. It keeps the log by reference, so the PeerImpl that owns the log
// must outlive its probes.
template <class Skeleton>
class ProbeImpl : public virtual Skeleton {
 public:
  ProbeImpl(CosTransactions::Current_ptr current, CallLog& log, PortableServer::POA_ptr root)
      : m_current(CosTransactions::Current::_duplicate(current)),
        m_log(log),
        m_root(PortableServer::POA::_duplicate(root)) {}

  char* current_transaction() override { return m_current->get_transaction_name(); }
  void fail() override { throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO); }
  // Returns what the interceptor kept for this very call, or an empty sequence when no transaction
  // context came with it. The ORB frees the returned sequence.
  ZV_Test::Octets* received_context() override {
    auto* out = new ZV_Test::Octets(static_cast<CORBA::ULong>(received.size()));
    out->length(static_cast<CORBA::ULong>(received.size()));
    for (std::size_t i = 0; i < received.size(); ++i) (*out)[i] = received[i];
    return out;
  }
  // Registers a new resource with the transaction current on this thread. For example, the name
  // "a" gives the resource "a.r". A nil control means that the call runs without a transaction,
  // which is refused before anything is activated.
  void enlist(const char* name) override {
    CosTransactions::Control_var control = m_current->get_control();
    if (CORBA::is_nil(control.in())) throw CORBA::TRANSACTION_REQUIRED(0, CORBA::COMPLETED_NO);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    PortableServer::Servant_var<TestResource> r = new TestResource(m_log, std::string(name) + ".r");
    // The POA takes its own reference to the servant here, so the resource lives on when r goes
    // out of scope and can still be called at completion.
    PortableServer::ObjectId_var id = m_root->activate_object(r.in());
    CORBA::Object_var obj = m_root->id_to_reference(id.in());
    CosTransactions::Resource_var ref = CosTransactions::Resource::_narrow(obj.in());
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(ref.in());
  }

 private:
  CosTransactions::Current_var m_current;
  CallLog& m_log;
  PortableServer::POA_var m_root;
};

// Joins transactions from elsewhere by recreating them from their propagation context through the
// factory. It gives them participants that share one call log, which the test reads back with
// calls(). It also hands out probes whose POAs carry different OTS policies.
class PeerImpl : public virtual POA_ZV_Test::Peer {
 public:
  PeerImpl(CORBA::ORB_ptr orb, CosTransactions::TransactionFactory_ptr factory,
           PortableServer::POA_ptr root)
      : m_orb(CORBA::ORB::_duplicate(orb)),
        m_factory(CosTransactions::TransactionFactory::_duplicate(factory)),
        m_root(PortableServer::POA::_duplicate(root)) {}

  CosTransactions::Control_ptr recreate(const CosTransactions::PropagationContext& ctx) override {
    return m_factory->recreate(ctx);
  }

  // A shorthand for import_planned: one resource, no fault in the first synchronization and no
  // rollback-only mark. A bad commit_fault is still refused there.
  CosTransactions::Control_ptr import_with_participants(
      const CosTransactions::PropagationContext& ctx, const char* name, const char* commit_fault,
      CORBA::ULong synchronizations) override {
    ZV_Test::ImportPlan plan;
    plan.name = name;
    plan.with_resource = true;
    plan.commit_fault = commit_fault;
    plan.synchronizations = synchronizations;
    plan.first_before = "None";
    plan.rollback_only = false;
    return import_planned(ctx, plan);
  }

  // With the name "b", a resource and two synchronizations, this registers "b.r", "b.s1" and
  // "b.s2" in that order. The first_before setting applies to "b.s1" alone. The caller owns the
  // returned control.
  CosTransactions::Control_ptr import_planned(const CosTransactions::PropagationContext& ctx,
                                              const ZV_Test::ImportPlan& plan) override {
    // Every name is checked first, so that a bad plan imports nothing.
    const Fault commit_fault = fault_named(plan.commit_fault.in());
    const std::string first_before = plan.first_before.in();
    // "RollbackOnly" must bypass fault_named, which would throw BAD_PARAM for it. The
    // synchronization then raises no fault of its own and marks the transaction instead.
    const bool first_marks = first_before == "RollbackOnly";
    const Fault before_fault = first_marks ? Fault::None : fault_named(first_before.c_str());
    const std::string name = plan.name.in();

    CosTransactions::Control_var control = m_factory->recreate(ctx);
    // Shared with the first synchronization, which may mark it rollback-only
    // from inside before_completion.
    auto coord = std::make_shared<CosTransactions::Coordinator_var>(control->get_coordinator());
    if (plan.with_resource) {
      PortableServer::Servant_var<TestResource> r = new TestResource(m_log, name + ".r");
      // Set before the resource is activated and registered, so that no call can reach it without
      // its fault.
      r->on_commit_one_phase = commit_fault;
      CORBA::Object_var robj = activate(r.in());
      CosTransactions::Resource_var rref = CosTransactions::Resource::_narrow(robj.in());
      CosTransactions::RecoveryCoordinator_var rc = (*coord)->register_resource(rref.in());
    }
    // Counts from 1 because the number becomes part of the name; a plan with 0 synchronizations
    // registers none.
    for (CORBA::ULong i = 1; i <= plan.synchronizations; ++i) {
      PortableServer::Servant_var<TestSynchronization> s =
          new TestSynchronization(m_log, name + ".s" + std::to_string(i));
      if (i == 1) {
        s->on_before = before_fault;
        // Captures the shared pointer by value: before_completion comes after this method has
        // returned, and the coordinator reference must still be there.
        if (first_marks) s->before_action = [coord] { (*coord)->rollback_only(); };
      }
      CORBA::Object_var sobj = activate(s.in());
      CosTransactions::Synchronization_var sref =
          CosTransactions::Synchronization::_narrow(sobj.in());
      (*coord)->register_synchronization(sref.in());
    }
    // Comes last, because a coordinator may refuse new participants once its transaction is marked
    // rollback-only.
    if (plan.rollback_only) (*coord)->rollback_only();
    return control._retn();
  }

  // Derives object ids from the otid and asks the factory's POA whether a servant is active under
  // them. An interposed transaction is looked up by its resource, any other under both the
  // imported and the created id.
  CORBA::Boolean is_active(const CosTransactions::otid_t& otid, CORBA::Boolean interposed) override {
    PortableServer::POA_var poa = m_root->find_POA("zv_ots_vesk_transaction_factory_poa", false);
    auto active = [&](const PortableServer::ObjectId& oid) {
      try {
        // id_to_servant returns a counted reference; the _var gives it back, so that asking does
        // not keep the servant alive.
        PortableServer::ServantBase_var s = poa->id_to_servant(oid);
        return true;
      } catch (const PortableServer::POA::ObjectNotActive&) {
        return false;
      }
    };
    if (interposed) return active(ZV_OTS_Vesk_ObjectIds::interposed_resource(otid));
    return active(ZV_OTS_Vesk_ObjectIds::imported_transaction(otid)) ||
           active(ZV_OTS_Vesk_ObjectIds::created_transaction(otid));
  }

  ZV_Test::Probe_ptr get_probe(const char* kind) override {
    // Held until the probe is stored. Otherwise two first calls for the same kind could both try
    // to create the POA, and the second would fail because the name is taken.
    std::lock_guard<std::mutex> lock(m_probes_mutex);
    auto found = m_probes.find(kind);
    if (found != m_probes.end()) return ZV_Test::Probe::_duplicate(found->second.in());
    const std::string k = kind;
    // 0 stands for no OTS policy. It remains so for "plain" and "transactional", which differ from
    // each other in the skeleton chosen below.
    CORBA::UShort policy = 0;
    if (k == "adapts") policy = ZV_OTS::ADAPTS;
    else if (k == "requires") policy = ZV_OTS::REQUIRES;
    else if (k == "forbids") policy = ZV_OTS::FORBIDS;
    else if (k != "plain" && k != "transactional") throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    CORBA::PolicyList policies;
    if (policy) {
      CORBA::Any value;
      value <<= policy;
      policies.length(1);
      policies[0] = m_orb->create_policy(ZV_OTS::OTS_POLICY_TYPE, value);
    }
    // The policy belongs to the POA, so each kind needs its own, such as "probe.adapts". A nil
    // manager gives the POA a new one, which holds requests until it is activated.
    PortableServer::POA_var poa =
        m_root->create_POA(("probe." + k).c_str(), PortableServer::POAManager::_nil(), policies);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    CORBA::Object_var obj = m_orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
    // The two instantiations are unrelated types, so one branch is cast to the common base to give
    // the conditional a single type.
    PortableServer::ServantBase* servant =
        k == "transactional"
            ? static_cast<PortableServer::ServantBase*>(
                  new ProbeImpl<POA_ZV_Test::TransactionalProbe>(current.in(), m_log, m_root.in()))
            : new ProbeImpl<POA_ZV_Test::Probe>(current.in(), m_log, m_root.in());
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    // The POA holds its own reference since activate_object; this drops the creator's, leaving the
    // POA as owner.
    servant->_remove_ref();
    CORBA::Object_var ref = poa->id_to_reference(id.in());
    ZV_Test::Probe_var probe = ZV_Test::Probe::_narrow(ref.in());
    // The cache needs a reference of its own, since _retn gives the other one to the caller.
    m_probes[k] = ZV_Test::Probe::_duplicate(probe.in());
    return probe._retn();
  }

  ZV_Test::Strings* calls() override {
    std::vector<std::string> calls = m_log.calls();
    auto* out = new ZV_Test::Strings(static_cast<CORBA::ULong>(calls.size()));
    out->length(static_cast<CORBA::ULong>(calls.size()));
    // Assigning a const char* to a sequence element copies the string, so the result does not
    // depend on the local vector.
    for (std::size_t i = 0; i < calls.size(); ++i) (*out)[i] = calls[i].c_str();
    return out;
  }

  void clear_calls() override { m_log.clear(); }

 private:
  // Activates a participant in the root POA, which then keeps the servant alive. The caller owns
  // the returned reference.
  CORBA::Object_ptr activate(PortableServer::ServantBase* s) {
    PortableServer::ObjectId_var id = m_root->activate_object(s);
    return m_root->id_to_reference(id.in());
  }

  CallLog m_log;
  std::mutex m_probes_mutex;
  std::map<std::string, ZV_Test::Probe_var> m_probes;
  CORBA::ORB_var m_orb;
  CosTransactions::TransactionFactory_var m_factory;
  PortableServer::POA_var m_root;
};

}  // namespace

int main(int argc, char** argv) {
  ZV_CORBA::ORBInitOptions init;
  // Options are read in pairs of name and value; a last argument without a partner is not looked
  // at.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) {
      init.overrides.emplace_back("event_log:sink",
                                  ZV_Config::StringList{std::string("jsonl:") + argv[i + 1]});
      init.overrides.emplace_back("event_log:filters:ZV_OTS_VESK",
                                  ZV_Config::StringList{"info", "error"});
    } else if (std::strcmp(argv[i], "--set") == 0) {
      const std::string s = argv[i + 1];
      // Splits at the first "=", so the value may contain more of them: "a:b=c=d" sets a:b to
      // "c=d".
      const std::size_t eq = s.find('=');
      init.overrides.emplace_back(s.substr(0, eq), ZV_Config::parse_value(s.substr(eq + 1)));
    }
  }
  // Port 0 lets the system choose a free port. The last option stops omniORB from sending a locate
  // request to check an object before its first use.
  std::vector<std::string> args{"ots_peer", "-ORBendPoint", "giop:tcp:127.0.0.1:0",
                                "-ORBverifyObjectExistsAndType", "0"};
  // The pointers lead into the strings of args, which must therefore stay unchanged while av is in
  // use. The null ends the array as in a real argv.
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int ac = static_cast<int>(args.size());
  ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(ac, av.data(), "ots_peer", &init);
  // Added before the POA manager is activated, so that no call to the peer is dispatched without
  // its context having been kept.
  omniORB::getInterceptors()->serverReceiveRequest.add(keep_received_context);
  CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj.in());
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  CORBA::Object_var fobj = orb->resolve_initial_references("TransactionFactory");
  CosTransactions::TransactionFactory_var factory =
      CosTransactions::TransactionFactory::_narrow(fobj.in());

  PortableServer::Servant_var<PeerImpl> peer = new PeerImpl(orb.in(), factory.in(), root.in());
  PortableServer::ObjectId_var id = root->activate_object(peer.in());
  CORBA::Object_var peer_obj = root->id_to_reference(id.in());
  CORBA::String_var peer_ior = orb->object_to_string(peer_obj.in());
  CORBA::String_var factory_ior = orb->object_to_string(factory.in());
  std::printf("peer: %s\nfactory: %s\n", peer_ior.in(), factory_ior.in());
  // Standard output is buffered when it is a pipe; without the flush the test would wait for these
  // lines while this process waits for its input to end.
  std::fflush(stdout);

  // Until the test closes our standard input or asks us to stop.
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  // True waits for the calls in progress to finish before the ORB is destroyed.
  orb->shutdown(true);
  orb->destroy();
  return 0;
}
