// The transaction POA of a per-ORB state without an internal ORB: its
// policies and POA manager, the OTS policy component of its references,
// the name the factory is published under, and the cached
// TransactionCurrent.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/orb/PlugIn.h"
#include "platform/orb/ZV_ORB.h"
#include "platform/ots/OTSPolicy.h"
#include "platform/ots/TransactionCurrent.h"
#include "plugin/PerORBState.h"
#include "tests/support/CallLog.h"
#include "tests/support/EventFile.h"
#include "tests/support/Eventually.h"
#include "tests/support/Participants.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"
#include "tests/support/WithoutServicePlugIn.h"
#include "tests/support/ReportedSettings.h"

namespace {

using namespace ZV_Test;
using ZV_Config::Value;
using Ids = std::vector<int>;

constexpr const char* kPoaName = "zv_ots_vesk_transaction_factory_poa";

std::string text(char* s) { return CORBA::String_var(s).in(); }


std::string object_id(PortableServer::POA_ptr poa, CORBA::Object_ptr obj) {
  PortableServer::ObjectId_var oid = poa->reference_to_id(obj);
  return text(PortableServer::ObjectId_to_string(oid.in()));
}

// The client half of the remote-call test, in a forked process: reads the
// factory's IOR from `fd`, begins a transaction over IIOP with a plain
// omniORB ORB of its own and rolls it back. Returns the exit status.
int run_remote_client(int fd) {
  std::string ior;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ior.empty() || ior.back() != '\n') {
    if (std::chrono::steady_clock::now() > deadline) return 10;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 11;
    ior.append(buf, static_cast<std::size_t>(n));
  }
  ior.pop_back();
  char arg0[] = "client", ep_opt[] = "-ORBendPoint", ep[] = "giop:tcp:127.0.0.1:0",
       timeout_opt[] = "-ORBclientCallTimeOutPeriod", timeout[] = "30000";
  char* argv[] = {arg0, ep_opt, ep, timeout_opt, timeout, nullptr};
  int argc = 5;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4");
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    CosTransactions::TransactionFactory_var factory =
        CosTransactions::TransactionFactory::_narrow(obj.in());
    if (CORBA::is_nil(factory.in())) return 12;
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Terminator_var terminator = control->get_terminator();
    terminator->rollback();
    return 0;
  } catch (const CORBA::Exception&) {
    return 13;
  }
}

// A forked child, killed by its pid if the test leaves it running.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  ~Child() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or -1 when the child is not done within `bound`.
  int wait(std::chrono::seconds bound) {
    int status = 0;
    reaped = ZV_Test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (!reaped) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// The application never activates its root POA manager; the transaction
// POA has a manager of its own and serves a client in another process.
TEST(TransactionPOA, HasUserIdAndServesWhileTheRootManagerHolds) {
  // Forked before omniORB starts here, so that no ORB thread is copied.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    close(pipe_fds[1]);
    _exit(run_remote_client(pipe_fds[0]));
  }
  close(pipe_fds[0]);

  TempDir dir;
  const EventFile events(dir.file("events.jsonl"));
  ZV_CORBA::ORBInitOptions init;
  init.overrides = events.settings();
  char arg0[] = "server", ep_opt[] = "-ORBendPoint", ep[] = "giop:tcp:127.0.0.1:0";
  char* argv[] = {arg0, ep_opt, ep, nullptr};
  int argc = 3;
  ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argc, argv, "app", &init);

  PortableServer::POA_var root = root_of(orb.in());
  PortableServer::POAManager_var root_manager = root->the_POAManager();
  EXPECT_EQ(root_manager->get_state(), PortableServer::POAManager::HOLDING);
  PortableServer::POA_var poa = root->find_POA(kPoaName, false);
  PortableServer::POA_var parent = poa->the_parent();
  EXPECT_EQ(text(parent->the_name()), text(root->the_name()));
  PortableServer::POAManager_var manager = poa->the_POAManager();
  EXPECT_EQ(manager->get_state(), PortableServer::POAManager::ACTIVE);
  // USER_ID: the POA makes no object ids of its own.
  EXPECT_THROW(CORBA::Object_var(poa->create_reference(CosTransactions::Control::_PD_repoId)),
               PortableServer::POA::WrongPolicy);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.in());
  EXPECT_EQ(object_id(poa.in(), factory.in()), "TransactionFactory");

  const std::string ior = text(orb->object_to_string(factory.in())) + "\n";
  ASSERT_EQ(write(pipe_fds[1], ior.data(), ior.size()), static_cast<ssize_t>(ior.size()));
  close(pipe_fds[1]);
  EXPECT_EQ(child.wait(std::chrono::seconds(90)), 0);
  EXPECT_EQ(root_manager->get_state(), PortableServer::POAManager::HOLDING);
  Ids expected(kReportedSettings, 204);
  expected.insert(expected.end(), {206, 200, 202});
  EXPECT_EQ(events.ids(), expected);

  orb->destroy();
}

// With plugins:ots:support_ots_v11 every reference the transaction POA
// makes carries TAG_OTS_POLICY with ADAPTS; without it none does, and the
// application's own POA never adds it.
TEST(TransactionPOA, OtsPolicyComponentFollowsSupportOtsV11) {
  for (bool support : {false, true}) {
    SCOPED_TRACE(support ? "support_ots_v11 true" : "support_ots_v11 false");
    TestOrb::Options options;
    options.init.overrides = {{"plugins:ots:support_ots_v11", Value(support)}};
    TestOrb orb(options);
    CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Coordinator_var coordinator = control->get_coordinator();
    CosTransactions::Terminator_var terminator = control->get_terminator();
    PortableServer::POA_var poa = orb.root_poa()->find_POA(kPoaName, false);
    PortableServer::ObjectId_var probe_id = PortableServer::string_to_ObjectId("probe");
    CORBA::Object_var probe =
        poa->create_reference_with_id(probe_id.in(), CosTransactions::Control::_PD_repoId);
    EXPECT_THROW(CORBA::Object_var(poa->create_reference(CosTransactions::Control::_PD_repoId)),
                 PortableServer::POA::WrongPolicy);

    const std::pair<const char*, CORBA::Object_ptr> references[] = {
        {"factory", factory.in()},
        {"control", control.in()},
        {"coordinator", coordinator.in()},
        {"terminator", terminator.in()},
        {"made by the POA", probe.in()}};
    for (const auto& [name, ref] : references) {
      // As a peer sees it: decoded from the stringified IOR.
      CORBA::Object_var decoded =
          orb.orb()->string_to_object(text(orb.orb()->object_to_string(ref)).c_str());
      CORBA::UShort value = 0;
      EXPECT_EQ(ZV_OTS::read_ots_policy_component(decoded.in(), value), support) << name;
      EXPECT_EQ(value, support ? ZV_OTS::ADAPTS : 0) << name;
    }

    CallLog log;
    auto* servant = new TestSynchronization(log, "s");
    CORBA::Object_var own = orb.activate(servant);
    servant->_remove_ref();
    CORBA::UShort value = 0;
    EXPECT_FALSE(ZV_OTS::read_ots_policy_component(own.in(), value));
    terminator->rollback();
  }
}

// transaction_factory_name changes the published name only: the factory's
// object id stays "TransactionFactory".
TEST(TransactionPOA, FactoryNameChangesOnlyThePublishedName) {
  for (const std::string name : {"TransactionFactory", "ShopTransactions"}) {
    SCOPED_TRACE(name);
    TestOrb::Options options;
    if (name != "TransactionFactory") {
      options.init.overrides = {{"plugins:ots_vesk:transaction_factory_name", Value(name)}};
    }
    TestOrb orb(options);
    CosTransactions::TransactionFactory_var factory =
        published_factory(orb.orb(), name.c_str());
    if (name != "TransactionFactory") {
      EXPECT_THROW(CORBA::Object_var(orb.orb()->resolve_initial_references("TransactionFactory")),
                   CORBA::ORB::InvalidName);
    }
    PortableServer::POA_var poa = orb.root_poa()->find_POA(kPoaName, false);
    EXPECT_EQ(object_id(poa.in(), factory.in()), "TransactionFactory");
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Terminator_var terminator = control->get_terminator();
    terminator->rollback();
  }
}

// post_init resolves the ORB's TransactionCurrent; the state keeps that one,
// whatever the ORB publishes under the name later.
TEST(TransactionPOA, TransactionCurrentIsResolvedOnceAndKept) {
  std::unique_ptr<TestOrb> orb;
  {
    WithoutServicePlugIn without;
    orb = std::make_unique<TestOrb>();
  }
  CORBA::Object_var obj = orb->orb()->resolve_initial_references("TransactionCurrent");
  CosTransactions::Current_var original = CosTransactions::Current::_narrow(obj.in());
  ASSERT_FALSE(CORBA::is_nil(original.in()));

  auto* state = new ZV_OTS_Vesk_PerORBState(orb->orb());
  state->post_init();
  EXPECT_EQ(state->transaction_current(), original.in());

  CosTransactions::Current_var replacement = new ZV_OTS::TransactionCurrent(orb->orb(), 0, true);
  orb->orb()->register_initial_reference("TransactionCurrent", replacement.in(), true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(state->transaction_current(), original.in());

  state->pre_shutdown();
  state->orb_shutdown();
  state->post_shutdown();
  state->_remove_ref();
}

}  // namespace
