/*
 * Runs one transaction, or the plain requests it is compared with, in each call, so that a
 * benchmark can time the call as a unit. A transaction goes from create to registration through
 * its Coordinator and ends with commit through its Terminator; the baselines repeat that traffic
 * without the transaction work. References are held in _var locals and released on return or
 * exception, and the one state kept between calls is a serial number in each thread.
 */
#include "bench/TransactionOps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ZV_BenchDriver {

const char* flow_name(Flow f) {
  return f == Flow::Direct ? "narrowed" : "get_coordinator/terminator";
}

// Direct sends 4 requests: create, two registrations and commit. Standard sends 6.
void full_transaction(const BenchService& s, const Participants& p, Flow flow) {
  CosTransactions::Control_var control = s.factory()->create(0);
  CosTransactions::Coordinator_var coordinator;
  CosTransactions::Terminator_var terminator;
  if (flow == Flow::Direct) {
    // The unchecked narrow sends nothing; a checked _narrow could ask the service for the type and
    // add a round trip to the measured time.
    coordinator = CosTransactions::Coordinator::_unchecked_narrow(control.in());
    terminator = CosTransactions::Terminator::_unchecked_narrow(control.in());
  } else {
    coordinator = control->get_coordinator();
    terminator = control->get_terminator();
  }
  CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(p.resource.in());
  coordinator->register_synchronization(p.synchronization.in());
  terminator->commit(true);
}

PairResult measure_full_pair(const BenchOptions& o, const BenchService& a, const BenchService& b,
                             const Participants& p) {
  // At least 10 pairs run even with a smaller option: warmup 0 gives 10, warmup 50 gives 50.
  for (int i = 0; i < std::max(10, o.warmup); ++i) {
    full_transaction(a, p, Flow::Direct);
    full_transaction(b, p, Flow::Direct);
  }
  return measure_pair(o, o.rounds, o.iterations, [&] { full_transaction(a, p, Flow::Direct); },
                      [&] { full_transaction(b, p, Flow::Direct); });
}

void baseline_set(const BenchService& s, const Shape& shape) {
  // The ping_back is itself a request, so it replaces one ping: to_service 4 and to_client 3 give
  // three pings and one ping_back(3). With calls back, to_service must be at least 1, or the
  // subtraction wraps.
  const unsigned long plain = shape.to_client > 0 ? shape.to_service - 1 : shape.to_service;
  for (unsigned long i = 0; i < plain; ++i) s.service()->ping();
  if (shape.to_client > 0) s.service()->ping_back(static_cast<CORBA::ULong>(shape.to_client));
}

void reference_baseline_set(const BenchService& s, const Participants& p) {
  CORBA::Object_var control = s.service()->get_reference();
  // As the transaction's client makes its Coordinator and Terminator.
  ZV_Bench::Pinger_var a = ZV_Bench::Pinger::_unchecked_narrow(control.in());
  ZV_Bench::Service_var b = ZV_Bench::Service::_unchecked_narrow(control.in());
  CORBA::Object_var rc = s.service()->swap_reference(p.resource.in());
  s.service()->put_reference(p.synchronization.in());
  // Stands for commit with its three calls back. The service raises BAD_INV_ORDER unless
  // set_callback has given it a target before.
  s.service()->ping_back(3);
}

void imported_transaction(const BenchService& s, CosTransactions::TransactionFactory_ptr local) {
  CosTransactions::Control_var control = s.factory()->create(0);
  CosTransactions::Coordinator_var coordinator =
      CosTransactions::Coordinator::_unchecked_narrow(control.in());
  CosTransactions::Terminator_var terminator =
      CosTransactions::Terminator::_unchecked_narrow(control.in());
  CosTransactions::PropagationContext_var ctx = coordinator->get_txcontext();
  // Must come before the commit, while the superior can still take the subordinate in.
  CosTransactions::Control_var subordinate = local->recreate(ctx.in());
  terminator->commit(true);
}

void local_transaction(CosTransactions::TransactionFactory_ptr local, const Participants& p) {
  CosTransactions::Control_var control = local->create(0);
  CosTransactions::Coordinator_var coordinator = control->get_coordinator();
  CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(p.resource.in());
  coordinator->register_synchronization(p.synchronization.in());
  CosTransactions::Terminator_var terminator = control->get_terminator();
  terminator->commit(true);
}

void local_call_set(ZV_Bench::Pinger_ptr target, int calls) {
  for (int i = 0; i < calls; ++i) target->ping();
}

void bare_servant_life(PortableServer::POA_ptr poa, int thread, int calls) {
  // Needs no lock, being per thread; the thread number keeps ids apart, so the third call of
  // thread 2 uses "2.3".
  thread_local unsigned long serial = 0;
  // 52 octets, as a transaction's id (otid text and tag) is.
  PortableServer::ObjectId oid(52);
  oid.length(52);
  std::memset(oid.get_buffer(), 'b', 52);
  // The longest text is 32 characters and its terminator, so it fits in 40; the octets after it
  // stay 'b' and the length stays 52.
  std::snprintf(reinterpret_cast<char*>(oid.get_buffer()), 40, "%d.%lu", thread, ++serial);
  PortableServer::Servant_var<CallbackPing> servant = new CallbackPing;
  poa->activate_object_with_id(oid, servant.in());
  CORBA::Object_var obj = poa->id_to_reference(oid);
  ZV_Bench::Pinger_var pinger = ZV_Bench::Pinger::_unchecked_narrow(obj.in());
  for (int i = 0; i < calls; ++i) pinger->ping();
  // Without this the POA would keep an entry and a servant for each call, and later calls would
  // run against a growing table.
  poa->deactivate_object(oid);
}

void create_commit(const BenchService& s, unsigned long timeout) {
  CosTransactions::Control_var control = s.factory()->create(static_cast<CORBA::ULong>(timeout));
  CosTransactions::Terminator_var terminator =
      CosTransactions::Terminator::_unchecked_narrow(control.in());
  terminator->commit(false);
}

}  // namespace ZV_BenchDriver
