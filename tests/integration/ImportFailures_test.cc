// Transactions that cannot be imported: a request that carries one to a
// transactional object of a peer process, or a recreate on the peer's
// factory, fails with what the failure means for the caller's transaction
// (rolled back, unusable, unreachable), never with the superior's own
// exception as if the target had raised it, and leaves nothing behind.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <omniORB4/omniInterceptors.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ots/ContextPropagation.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kRolledBack = "TRANSACTION_ROLLEDBACK 0x0 COMPLETED_NO";
constexpr const char* kInvalid = "INVALID_TRANSACTION 0x0 COMPLETED_NO";
constexpr const char* kUnavailable = "TRANSACTION_UNAVAILABLE 0x0 COMPLETED_NO";

// The context that requests of this thread carry, set by the test for one
// call; the test's own interceptor adds it as the transaction service
// context, so that any context, also one no live transaction would send,
// reaches the peer.
thread_local const CORBA::OctetSeq* t_injected = nullptr;

CORBA::Boolean inject_context(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (!t_injected) return true;
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  info.service_contexts[n].context_id = IOP::TransactionService;
  info.service_contexts[n].context_data.length(t_injected->length());
  std::memcpy(info.service_contexts[n].context_data.get_buffer(), t_injected->get_buffer(),
              t_injected->length());
  return true;
}

class ImportFailures;

struct FailureCase {
  const char* name;
  // Makes the context to import; may use the fixture's daemon and superior.
  std::function<CosTransactions::PropagationContext(ImportFailures&)> context;
  const char* by_request;   // what a request to a transactional object gives
  const char* by_recreate;  // what recreate on the factory gives (nullptr: no such case)
};

// How the context reaches the peer: a request to a probe of that kind, or
// "recreate" on its factory.
struct FailurePath {
  const char* kind;
};

class ImportFailures : public ServiceFixture,
                       public ::testing::WithParamInterface<std::tuple<FailureCase, FailurePath>> {
 public:
  // For the cases' set-up.
  using ServiceFixture::resource;
  using ServiceFixture::server;

  void SetUp() override {
    omniORB::getInterceptors()->clientSendRequest.add(inject_context);
    start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
    peer = std::make_unique<PeerProcess>(
        client().orb(), std::vector<std::string>{"plugins:ots_vesk:transaction_timeout_period=50",
                                                 "plugins:ots_vesk:call_timeout=1000"});
    superior = std::make_unique<ForeignSuperior>(client(), "import-failure-1", 0);
  }
  void TearDown() override {
    superior.reset();  // releases a hanging registration
    peer.reset();
    omniORB::getInterceptors()->clientSendRequest.remove(inject_context);
  }

  // A transaction of the daemon and its context.
  CosTransactions::PropagationContext daemon_context(
      const std::function<void(CosTransactions::Control_ptr)>& then) {
    daemon_control = factory()->create(0);
    CosTransactions::Coordinator_var coord = daemon_control->get_coordinator();
    CosTransactions::PropagationContext_var ctx = coord->get_txcontext();
    then(daemon_control.in());
    return ctx.in();
  }
  CosTransactions::PropagationContext foreign_context(Registration answer) {
    superior->coordinator().registration = answer;
    return superior->context();
  }

  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<ForeignSuperior> superior;
  CosTransactions::Control_var daemon_control;
};

void PrintTo(const std::tuple<FailureCase, FailurePath>& p, std::ostream* os) {
  *os << std::get<0>(p).name << "/" << std::get<1>(p).kind;
}

TEST_P(ImportFailures, ReachTheCallerAsWhatTheyMeanForItsTransaction) {
  const FailureCase& c = std::get<0>(GetParam());
  const std::string kind = std::get<1>(GetParam()).kind;
  const bool by_recreate = kind == "recreate";
  const CosTransactions::PropagationContext ctx = c.context(*this);
  std::string result;
  if (by_recreate) {
    CosTransactions::TransactionFactory_ptr f = peer->factory();
    result = outcome([&] { CosTransactions::Control_var imported = f->recreate(ctx); });
  } else {
    ZV_Test::Probe_var probe = peer->peer()->get_probe(kind.c_str());
    std::unique_ptr<CORBA::OctetSeq> encoded(ZV_OTS::encode_propagation_context(ctx));
    result = outcome([&] {
      t_injected = encoded.get();
      struct Clear {
        ~Clear() { t_injected = nullptr; }
      } clear;
      CORBA::String_var seen = probe->current_transaction();
    });
  }
  EXPECT_EQ(result, by_recreate ? c.by_recreate : c.by_request);
  // Neither a subordinate nor an interposed resource stays in the peer.
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx.current.otid, true); }));
  EXPECT_TRUE(eventually([&] { return !peer->peer()->is_active(ctx.current.otid, false); }));
}

const FailureCase kCases[] = {
    // The transaction has ended: its coordinator answers OBJECT_NOT_EXIST.
    {"Committed",
     [](ImportFailures& t) {
       return t.daemon_context([](CosTransactions::Control_ptr c) {
         CosTransactions::Terminator_var term = c->get_terminator();
         term->commit(true);
       });
     },
     kRolledBack, kRolledBack},
    {"RolledBack",
     [](ImportFailures& t) {
       return t.daemon_context([](CosTransactions::Control_ptr c) {
         CosTransactions::Terminator_var term = c->get_terminator();
         term->rollback();
       });
     },
     kRolledBack, kRolledBack},
    // register_resource raises TRANSACTION_ROLLEDBACK.
    {"MarkedRollbackOnly",
     [](ImportFailures& t) {
       return t.daemon_context([](CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var coord = c->get_coordinator();
         coord->rollback_only();
       });
     },
     kRolledBack, kRolledBack},
    {"SuperiorRolledBack",
     [](ImportFailures& t) { return t.foreign_context(Registration::TransactionRolledBack); },
     kRolledBack, kRolledBack},
    // Contexts that cannot be used. A subtransaction is refused by recreate
    // itself (NO_IMPLEMENT, see Interposition_test).
    {"Nested",
     [](ImportFailures& t) {
       CosTransactions::PropagationContext ctx =
           t.daemon_context([](CosTransactions::Control_ptr) {});
       ctx.parents.length(1);
       ctx.parents[0] = ctx.current;
       return ctx;
     },
     kInvalid, nullptr},
    {"SuperiorHasItsResource",
     [](ImportFailures& t) {
       return t.daemon_context([&t](CosTransactions::Control_ptr c) {
         CosTransactions::Coordinator_var coord = c->get_coordinator();
         CosTransactions::Resource_var r = t.resource("mine");
         CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
       });
     },
     kInvalid, "IMP_LIMIT 0x5a560a00 COMPLETED_NO"},
    {"SuperiorInactive",
     [](ImportFailures& t) { return t.foreign_context(Registration::Inactive); }, kInvalid,
     kInvalid},
    // The superior cannot be reached, or does not answer within the peer's
    // call time-out.
    {"SuperiorProcessGone",
     [](ImportFailures& t) {
       return t.daemon_context([&t](CosTransactions::Control_ptr) { t.server().process().kill(); });
     },
     kUnavailable, kUnavailable},
    {"SuperiorConnectionBroken",
     [](ImportFailures& t) { return t.foreign_context(Registration::CommFailure); }, kUnavailable,
     kUnavailable},
    {"SuperiorSilent",
     [](ImportFailures& t) { return t.foreign_context(Registration::Hang); }, kUnavailable,
     kUnavailable},
};

const FailurePath kPaths[] = {{"adapts"}, {"requires"}, {"transactional"}, {"recreate"}};

std::vector<std::tuple<FailureCase, FailurePath>> every_case() {
  std::vector<std::tuple<FailureCase, FailurePath>> out;
  for (const FailureCase& c : kCases) {
    for (const FailurePath& p : kPaths) {
      if (std::string(p.kind) == "recreate" && !c.by_recreate) continue;
      out.emplace_back(c, p);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ImportFailures, ::testing::ValuesIn(every_case()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).kind;
                         });

}  // namespace
