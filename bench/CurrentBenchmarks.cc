#include "bench/CurrentBenchmarks.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClient.h"
#include "bench/BenchParticipants.h"
#include "bench/ChildResults.h"
#include "bench/Report.h"
#include "bench/Rows.h"
#include "bench/RoundTripCounter.h"
#include "platform/ots/OTSPolicy.h"
#include "tests/support/ChildProcess.h"

namespace ZV_BenchDriver {

namespace {

// A Pinger of the driver's in a POA whose requests take part in the
// caller's transaction (the transaction policy ADAPTS); the POA and the
// servant stay until the driver's ORB goes. Returns its IOR.
std::string transactional_target(BenchClient& client) {
  CORBA::ORB_ptr orb = client.orb();
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
  PortableServer::POA_var poa;
  try {
    poa = root->find_POA("bench_transactional", false);
  } catch (const PortableServer::POA::AdapterNonExistent&) {
    CORBA::PolicyList policies(1);
    policies.length(1);
    CORBA::Any value;
    value <<= ZV_OTS::ADAPTS;
    policies[0] = orb->create_policy(ZV_OTS::OTS_POLICY_TYPE, value);
    PortableServer::POAManager_var manager = root->the_POAManager();
    poa = root->create_POA("bench_transactional", manager.in(), policies);
    policies[0]->destroy();
  }
  PortableServer::Servant_var<CallbackPing> servant = new CallbackPing;
  PortableServer::ObjectId_var id = poa->activate_object(servant.in());
  obj = poa->id_to_reference(id.in());
  CORBA::String_var ior = orb->object_to_string(obj.in());
  return ior.in();
}

// Runs the client with `args` and returns its result line.
std::string run_client(const BenchOptions& o, const std::vector<std::string>& args) {
  ZV_Test::ChildProcess client(sibling_program(o, "ots-vesk-bench-current"), args);
  const std::optional<std::string> line = client.read_line(std::chrono::seconds(o.quick ? 60 : 300));
  const std::optional<int> status = client.wait(std::chrono::seconds(10));
  if (!line || line->rfind("result ", 0) != 0 || status != 0) {
    throw std::runtime_error("ots-vesk-bench-current failed" + (line ? ": " + *line : std::string()));
  }
  return *line;
}

}  // namespace

void bench_current(Context& ctx) {
  ctx.report.section("a transaction begun through Current by a client without the service, with one "
                     "request to a server with it (the driver), against the same request alone");
  const BenchOptions& o = ctx.options;
  BenchService& service = ctx.service();
  CORBA::String_var factory = ctx.client->orb()->object_to_string(service.factory());
  const std::string target = transactional_target(*ctx.client);
  const std::vector<std::string> common = {"--target", target, "-ORBInitRef",
                                           std::string("TransactionFactory=") + factory.in()};

  // Round trips: the client's own, and what the driver, as the server,
  // exchanges with the service meanwhile (its request to the service and
  // the service's calls back, less the client's ping, which arrives as a
  // call into the driver too).
  constexpr int kCounted = 20;
  std::string counted;
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--count", std::to_string(kCounted)});
  const Shape server = count_round_trips(1, [&] { counted = run_client(o, args); });
  const double client_requests = result_field(counted, "requests");
  // The client's warm-up transaction runs inside the count too.
  const double server_out = static_cast<double>(server.to_service) / (kCounted + 1);
  const double server_in = static_cast<double>(server.to_client) / (kCounted + 1) - 1;

  args = common;
  args.insert(args.end(), {"--rounds", std::to_string(o.rounds), "--iterations",
                           std::to_string(o.iterations), "--warmup", std::to_string(o.warmup),
                           "--chunk", std::to_string(o.chunk)});
  const std::string timed = run_client(o, args);
  PairResult r;
  r.value_us = result_field(timed, "tx_us");
  r.baseline_us = result_field(timed, "plain_us");
  r.ratio = r.value_us / r.baseline_us;
  r.lo = result_field(timed, "lo");
  r.hi = result_field(timed, "hi");
  Row row = pair_row("Current + 1 request, client without the service", r, "/tx", "/req");
  row.note = fmt("round trips per transaction besides the request: %.0f", client_requests + server_out + server_in) +
             fmt(" (%.0f from the client to the service, ", client_requests) +
             fmt("%.0f from the server to the service, ", server_out) +
             fmt("%.0f from the service to the server)", server_in);
  ctx.report.add(row);
}

}  // namespace ZV_BenchDriver
