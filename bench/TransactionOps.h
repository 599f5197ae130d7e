// The operations the benchmarks measure, each between the driver and one
// service: the transactions and their baselines of plain requests. Each
// may be called from several client threads at once, each thread with its
// own participants; no lock. Each throws the ORB's exceptions.
#ifndef ZV_BENCH_TRANSACTION_OPS_H
#define ZV_BENCH_TRANSACTION_OPS_H

#include <CosTransactions.hh>

#include "bench/BenchParticipants.h"
#include "bench/BenchService.h"
#include "bench/Interleaved.h"
#include "bench/RoundTripCounter.h"

namespace ZV_BenchDriver {

// How the client reaches the transaction's Coordinator and Terminator.
enum class Flow {
  // Narrowed locally from the Control create returns (every transaction
  // object of this service is its Control, Coordinator and Terminator).
  Direct,
  // Asked for with get_coordinator and get_terminator, as a client that
  // assumes nothing of the service does.
  Standard,
};

// "narrowed" or "get_coordinator/terminator", as the rows name the flows.
const char* flow_name(Flow f);

// One full transaction: create, register one resource and one
// synchronization, commit (before_completion, commit_one_phase and
// after_completion are called back into this process).
void full_transaction(const BenchService& s, const Participants& p, Flow flow);

// Direct full transactions through `a` against the same through `b`, with
// `p`, interleaved (o.rounds of o.iterations), after a warm-up of both that
// puts their connections (and handshakes) in place.
PairResult measure_full_pair(const BenchOptions& o, const BenchService& a, const BenchService& b,
                             const Participants& p);

// The baseline of an operation of shape `shape`: the same round trips as
// plain requests (ping(), the last a ping_back(n) when there are n calls
// back).
void baseline_set(const BenchService& s, const Shape& shape);

// The direct transaction's requests with the same kinds of arguments and
// results (object references in and out, the calls back during the last
// one) to an object that does no work: what passing the references costs
// the two ORBs, without the transaction service.
void reference_baseline_set(const BenchService& s, const Participants& p);

// A transaction of the service imported by `local` (the driver's own
// transaction service) with recreate and committed by its superior, which
// completes the subordinate through the interposed resource. `local` is
// the caller's.
void imported_transaction(const BenchService& s, CosTransactions::TransactionFactory_ptr local);

// One full transaction in the driver's own process: create(0) on `local`
// (the transaction service of the driver's ORB), get_coordinator,
// register the participants `p` (servants of the same ORB), get_terminator,
// commit(true): 6 calls to the service and 3 calls back
// (before_completion, commit_one_phase, after_completion), all of them
// colocated. `local` is the caller's.
void local_transaction(CosTransactions::TransactionFactory_ptr local, const Participants& p);

// The baseline of local_transaction: `calls` void ping()s on `target`, an
// object of the calling process's ORB. `target` is the caller's.
void local_call_set(ZV_Bench::Pinger_ptr target, int calls);

// What omniORB alone costs of an in-process transaction's life: a new
// servant activated in `poa` (user ids) under an object id as long as a
// transaction's, its reference made, `calls` void ping()s on it, and its
// deactivation. `thread` keeps the ids of concurrent callers apart.
void bare_servant_life(PortableServer::POA_ptr poa, int thread, int calls);

// create with a time-out of `timeout` seconds, then commit with no
// participants: 2 requests.
void create_commit(const BenchService& s, unsigned long timeout);

}  // namespace ZV_BenchDriver

#endif
