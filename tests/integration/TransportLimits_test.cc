// The daemon's omniORB transport against what would exhaust it: calls that
// hang in one participant process, more connections than it has file
// descriptors for, and requests whose rest never comes. Each row runs the
// real daemon and talks to it over loopback, from the test's ORB or with
// raw GIOP bytes.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RawConnection.h"
#include "tests/support/RawGiop.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the daemon sets unless told otherwise (server/Server.cc).
constexpr long kMaxMsgSize = 256 * 1024;

// The daemon commits `resource` in a transaction of its own.
std::string commit_with(CosTransactions::TransactionFactory_ptr factory,
                        CosTransactions::Resource_ptr resource) {
  return outcome([&] {
    CosTransactions::Control_var c = factory->create(0);
    CosTransactions::Coordinator_var coord = c->get_coordinator();
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(resource);
    CosTransactions::Terminator_var term = c->get_terminator();
    term->commit(true);
  });
}

// ---------------------------------------------------------------------------
// Calls that hang in one participant process.

// More than omniORB's own 5 connections to one server.
constexpr std::size_t kHanging = 8;

struct HangingCase {
  const char* name;
  std::vector<std::string> daemon_args;  // beyond the call time-out
  // Whether a commit to the same process goes ahead while kHanging hang,
  // or waits for a connection.
  bool goes_ahead;
};

void PrintTo(const HangingCase& c, std::ostream* os) { *os << c.name; }

class HangingCallsToOneProcess : public ServiceFixture,
                                 public ::testing::WithParamInterface<HangingCase> {
 protected:
  // The test's ORB makes kHanging + 1 calls to the daemon at once.
  HangingCallsToOneProcess() : ServiceFixture({"-ORBmaxGIOPConnectionPerServer", "32"}) {}

  void TearDown() override {
    release->open();
    for (auto& f : pending) f.wait_for(seconds(60));
  }

  // Creates a transaction with a resource NAME in the test's process and
  // commits it on a thread of its own; the resource's commit_one_phase
  // waits for `release` when `hangs`.
  std::shared_future<std::string> commit_in_background(const std::string& name, bool hangs) {
    TestResource* servant = nullptr;
    CosTransactions::Resource_var r = resource(name, &servant);
    if (hangs) {
      std::shared_ptr<Gate> gate = release;
      servant->hook = [gate](const std::string& op) {
        if (op == "commit_one_phase") gate->wait(seconds(60));
      };
    }
    CosTransactions::TransactionFactory_var f =
        CosTransactions::TransactionFactory::_duplicate(factory());
    std::shared_future<std::string> done =
        std::async(std::launch::async, [f, r] { return commit_with(f.in(), r.in()); }).share();
    pending.push_back(done);
    return done;
  }

  std::size_t hanging_calls() {
    std::size_t n = 0;
    for (const std::string& c : log().calls()) n += c.rfind("h", 0) == 0;
    return n;
  }

  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  std::vector<std::shared_future<std::string>> pending;
};

bool is_ready(const std::shared_future<std::string>& f, milliseconds wait = milliseconds(0)) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST_P(HangingCallsToOneProcess, AnotherCommitToTheProcess) {
  std::vector<std::string> args{"--set", "plugins:ots_vesk:call_timeout=120000"};
  args.insert(args.end(), GetParam().daemon_args.begin(), GetParam().daemon_args.end());
  start_service(args);
  std::vector<std::shared_future<std::string>> hanging;
  for (std::size_t i = 0; i < kHanging; ++i) {
    hanging.push_back(commit_in_background("h" + std::to_string(i), true));
  }
  // With omniORB's 5 connections only five calls get through.
  const std::size_t through = GetParam().goes_ahead ? kHanging : 5;
  ASSERT_TRUE(eventually([&] { return hanging_calls() >= through; }, seconds(30)));

  std::shared_future<std::string> other = commit_in_background("other", false);
  if (GetParam().goes_ahead) {
    // Long before the call time-out (120 s), with every hanging call still held.
    ASSERT_TRUE(is_ready(other, seconds(30)));
    EXPECT_EQ(other.get(), "ok");
    for (const auto& h : hanging) EXPECT_FALSE(is_ready(h));
  } else {
    // Every connection the daemon may open to the process is held.
    EXPECT_FALSE(is_ready(other, seconds(2)));
    EXPECT_EQ(hanging_calls(), through);
  }

  release->open();
  for (const auto& h : hanging) {
    ASSERT_TRUE(is_ready(h, seconds(60)));
    EXPECT_EQ(h.get(), "ok");
  }
  ASSERT_TRUE(is_ready(other, seconds(60)));
  EXPECT_EQ(other.get(), "ok");
  EXPECT_EQ(log().calls().size(), kHanging + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HangingCallsToOneProcess,
    ::testing::Values(HangingCase{"DaemonDefault", {}, true},
                      // A user's own -ORB option wins over the daemon's.
                      HangingCase{"OmniOrbDefaultGiven", {"-ORBmaxGIOPConnectionPerServer", "5"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Connections beyond the bound and the open-file limit.

constexpr unsigned kBound = 16;
// Started with a soft limit below the hard one, which the daemon takes.
const FileLimit kFiles{128, 256};
// Past the open-file limit: a daemon that kept them all would run out.
constexpr int kBurst = 300;

// A client of the daemon with a transaction and a resource of its own,
// which fails rather than waits when the daemon does not answer.
std::string transaction_of_a_new_client(const std::string& ior) {
  TestOrb::Options options;
  options.args = {"-ORBclientCallTimeOutPeriod", "20000"};
  CallLog log;
  TestOrb client(options);
  PortableServer::Servant_var<TestResource> servant = new TestResource(log, "r");
  CORBA::Object_var obj = client.activate(servant.in());
  CosTransactions::Resource_var r = CosTransactions::Resource::_narrow(obj.in());
  CORBA::Object_var fobj = client.resolve(ior);
  CosTransactions::TransactionFactory_var f = narrow<CosTransactions::TransactionFactory>(fobj.in());
  const std::string result = commit_with(f.in(), r.in());
  return result == "ok" && log.calls() == std::vector<std::string>{"r.commit_one_phase"}
             ? "ok"
             : result;
}

TEST(IncomingConnectionBound, TheLongestIdleMakesRoomAndTheDaemonKeepsServing) {
  ServerProcess daemon({"--max-connections", std::to_string(kBound)}, true, kFiles);
  const pid_t pid = daemon.process().pid();
  EXPECT_EQ(open_file_limit(pid), "256");
  const int own_files = open_descriptors(pid);
  const IiopTarget target = iiop_target(daemon.ior());

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (unsigned i = 0; i < kBound; ++i) idle.push_back(std::make_unique<RawConnection>(target.port));
  // Idle counts run down once a second: after two scans at least, the
  // first connection becomes the one used last.
  std::this_thread::sleep_for(milliseconds(2500));
  ASSERT_TRUE(idle[0]->send(giop_locate_request(1, target.key)));
  ASSERT_EQ(idle[0]->read_message(seconds(20)), 4);  // LocateReply
  // One beyond the bound: the second, idle the longest now, makes room.
  RawConnection one_more(target.port);
  EXPECT_TRUE(idle[1]->closed_by_server(seconds(20)));
  EXPECT_FALSE(idle[0]->closed_now());
  for (unsigned i = 2; i < kBound; ++i) EXPECT_FALSE(idle[i]->closed_now()) << i;

  // Past the bound and the open-file limit, as fast as the test can.
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<RawConnection>(target.port));
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= own_files + int(kBound) + 2; }))
      << open_descriptors(pid);
  EXPECT_FALSE(burst.back()->closed_now());

  // A new client is served at once, and the daemon is not spinning.
  EXPECT_EQ(transaction_of_a_new_client(daemon.ior()), "ok");
  const milliseconds cpu_before = cpu_time(pid);
  std::this_thread::sleep_for(seconds(1));
  EXPECT_LT(cpu_time(pid) - cpu_before, milliseconds(500));

  EXPECT_NE(daemon.stderr_text().find("reached the bound of 16"), std::string::npos)
      << daemon.stderr_text();
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderr_text();
}

// ---------------------------------------------------------------------------
// Requests whose rest never comes.

constexpr int kCuts = 250;

struct CutCase {
  const char* name;
  std::size_t context_bytes;  // of a service context in the first fragment
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutRequests : public ::testing::TestWithParam<CutCase> {};

// A create request whose arguments are complete but whose first fragment
// announces more, with a service context of `context_bytes`.
Bytes cut_create(const Bytes& key, std::size_t context_bytes) {
  Bytes message = giop_request(
      1, key, "create", {{0x5A56FFFFu, Bytes(context_bytes, 'x')}},
      [](CdrWriter& w, const void*) { w.ulong(0); }, nullptr);
  message[6] |= 2;  // more fragments follow
  return message;
}

// What the daemon's allocator may keep beyond the program's own use.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kAllocatorSlackKib = 256 * 1024;  // AddressSanitizer's quarantine
#elif defined(__SANITIZE_THREAD__)
constexpr long kAllocatorSlackKib = 512 * 1024;  // ThreadSanitizer's shadow
#else
constexpr long kAllocatorSlackKib = 0;
#endif

TEST_P(CutRequests, CostAtMostAMessageEachAndTheDaemonGoesOn) {
  ServerProcess daemon;
  const pid_t pid = daemon.process().pid();
  EXPECT_EQ(transaction_of_a_new_client(daemon.ior()), "ok");
  const int own_files = open_descriptors(pid);
  const long before = resident_kib(pid);
  const IiopTarget target = iiop_target(daemon.ior());
  const Bytes request = cut_create(target.key, GetParam().context_bytes);
  for (int i = 0; i < kCuts; ++i) {
    RawConnection c(target.port);
    c.send(request);
  }
  // Every cut connection is gone from the daemon.
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= own_files + 1; }))
      << open_descriptors(pid);
  const long after = resident_kib(pid);
  std::printf("%s: %d requests of %zu bytes cut: VmRSS %ld -> %ld KiB\n", GetParam().name, kCuts,
              request.size(), before, after);
  // omniORB 4.2.5 keeps what it read of each such request (a bound of
  // kCuts messages of giopMaxMsgSize, with a quarter to spare); with its
  // own 2 MiB limit this was 490 MB.
  EXPECT_LT(after - before, kCuts * kMaxMsgSize / 1024 * 5 / 4 + kAllocatorSlackKib);

  EXPECT_EQ(transaction_of_a_new_client(daemon.ior()), "ok");
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Table, CutRequests,
                         ::testing::Values(CutCase{"LargestThatFits", kMaxMsgSize - 4096},
                                           CutCase{"BeyondTheLimit", 2 * 1024 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestWhoseRestNeverComes, LosesItsConnectionAfterTheServerCallTimeOut) {
  // A user's own -ORB option wins over the daemon's 10 s.
  ServerProcess daemon({"-ORBserverCallTimeOutPeriod", "1000"});
  const IiopTarget target = iiop_target(daemon.ior());
  Bytes header_only = giop_request(1, target.key, "create", {}, [](CdrWriter&, const void*) {}, nullptr);
  header_only[6] |= 2;  // the argument would come in the next fragment
  RawConnection c(target.port);
  ASSERT_TRUE(c.send(header_only));
  EXPECT_TRUE(c.closed_by_server(seconds(20)));
  EXPECT_EQ(transaction_of_a_new_client(daemon.ior()), "ok");
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.stderr_text();
}

}  // namespace
