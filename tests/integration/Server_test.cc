// The stand-alone daemon, driven as a user would: started with its command
// line, used through the addresses it prints, stopped with signals.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omniORB4/Naming.hh>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/ReportedSettings.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::seconds;


// Runs the daemon to its end with `args`; returns the exit status and its
// standard error.
std::pair<int, std::string> run_to_end(const std::vector<std::string>& args) {
  // Declared before the process so that the directory with the captured output is removed only
  // after the process object is gone.
  TempDir dir;
  ChildProcess p(server_program(), args, dir.file("stderr.txt"));
  const auto status = p.wait(seconds(30));
  // -1 stands for no status within the 30 seconds; it equals none of the statuses the tests
  // expect, so a hanging daemon fails them.
  return {status.value_or(-1), read_file(dir.file("stderr.txt"))};
}

TEST_F(ServiceFixture, ReadyLinesIorFileAndEvents) {
  TempDir dir;
  const std::string ior_file = dir.file("factory.ior");
  start_service({"--ior-file", ior_file});
  const std::string file = read_file(ior_file);
  EXPECT_EQ(file, server().ior() + "\n");
  ASSERT_EQ(server().endpoints().size(), 1u);
  EXPECT_TRUE(std::regex_match(server().endpoints()[0],
                               std::regex("giop:tcp:127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_EQ(server().corbaloc(),
            "corbaloc::127.0.0.1:" + server().endpoints()[0].substr(19) + "/TransactionFactory");
  // Each address reaches the factory.
  for (const std::string& address : {server().ior(), server().corbaloc()}) {
    CORBA::Object_var obj = client().resolve(address);
    CosTransactions::TransactionFactory_var f = narrow<CosTransactions::TransactionFactory>(obj.in());
    CosTransactions::Control_var control = f->create(0);
    // Ending a real transaction shows that the address leads to a working factory, not merely to
    // something that resolves.
    control->get_terminator()->commit(true);
  }
  // Stopping comes before the checks below, since it is what removes the IOR file and adds the
  // final event 203.
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(ior_file));
  const std::vector<int> ids = server().events().ids();
  // The whole sequence is compared, order included: kReportedSettings times 204, then 206, one 200
  // for each of the two creates, and 203 at the end.
  std::vector<int> expected(kReportedSettings, 204);
  for (int id : {206, 200, 200, 203}) expected.push_back(id);
  EXPECT_EQ(ids, expected);
}

TEST_F(ServiceFixture, TerminationRollsBackLiveTransactions) {
  TempDir dir;
  const std::string ior_file = dir.file("factory.ior");
  start_service({"--ior-file", ior_file});
  CosTransactions::Control_var a = factory()->create(0);
  CosTransactions::Control_var b = factory()->create(0);
  // The resource goes to a and the synchronization to b, so each of the two live transactions has
  // one participant that can tell of its rollback.
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::Synchronization_var s = synchronization("s");
  CosTransactions::RecoveryCoordinator_var rc = a->get_coordinator()->register_resource(r.in());
  b->get_coordinator()->register_synchronization(s.in());
  EXPECT_EQ(server().stop(SIGTERM), 0);
  Calls calls = log().calls();
  // The two transactions may be rolled back in either order, so the calls are sorted. The exact
  // comparison also shows that s hears no before_completion, which belongs to commits.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"r.rollback", "s.after_completion(StatusRolledBack)"}));
  EXPECT_FALSE(std::filesystem::exists(ior_file));
  const std::vector<int> ids = server().events().ids();
  // One 202 for each of the two transactions.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 202), 2);
  EXPECT_EQ(ids.back(), 203);
}

TEST_F(ServiceFixture, SecondSignalEndsTheShutdownAtOnce) {
  start_service();
  CosTransactions::Control_var a = factory()->create(0);
  TestResource* slow;
  // The second argument hands back the servant itself, which the test needs in order to set its
  // hook.
  CosTransactions::Resource_var r = resource("r", &slow);
  Gate release;
  // Holds the rollback call inside the resource, so the shutdown begun by the first signal cannot
  // finish by itself. It is set before the resource is registered and can be called.
  slow->hook = [&](const std::string&) { release.wait(); };
  CosTransactions::RecoveryCoordinator_var rc = a->get_coordinator()->register_resource(r.in());
  server().process().signal(SIGTERM);
  // The second signal may be sent only once the shutdown is known to be stuck in the rollback;
  // otherwise the test would not show that it cuts a running shutdown short.
  ASSERT_TRUE(log().wait_for("r.rollback", seconds(20)));
  // 130 is 128 plus 2, the number of SIGINT, whereas an orderly shutdown ends with 0.
  EXPECT_EQ(server().stop(SIGINT), 130);
  // Lets the upcall still waiting in the hook return. The hook refers to release, a local of this
  // test, so it must not be left waiting when the test ends.
  release.open();
}

TEST_F(ServiceFixture, ShortTickTimesOutALeftTransaction) {
  start_service({"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
  // The time-out is one second and nobody ends the transaction, so the rollback can come only from
  // the daemon.
  CosTransactions::Control_var control = factory()->create(1);
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::RecoveryCoordinator_var rc = control->get_coordinator()->register_resource(r.in());
  ASSERT_TRUE(log().wait_for("r.rollback", seconds(20)));
  // The event is waited for separately, because the resource's call and the log entry need not
  // become visible at the same moment.
  EXPECT_TRUE(server().events().wait_for(207, seconds(5)));
}

TEST(ServerNaming, BindsTheFactoryInANamingService) {
  TempDir dir;
  const int port = free_port();
  const std::string p = std::to_string(port);
  ChildProcess names("/usr/bin/omniNames",
                     {"-start", p, "-always", "-datadir", dir.path(), "-nohostname",
                      "-ORBendPoint", "giop:tcp:127.0.0.1:" + p},
                     dir.file("names.txt"));
  // omniNames prints its root reference on standard error once listening.
  ASSERT_TRUE(eventually([&] {
    // A daemon that cannot reach its naming service ends with status 1, as the
    // NamingServiceUnreachable row below expects, so none may be started before this text appears.
    return read_file(dir.file("names.txt")).find("Root context is") != std::string::npos;
  }));
  const std::string ns = "corbaname::127.0.0.1:" + p;
  ServerProcess server({"--naming", "test/factory", "-ORBInitRef", "NameService=" + ns});
  TestOrb client;
  // Taken twice: the second start rebinds.
  ServerProcess again({"--naming", "test/factory", "-ORBInitRef", "NameService=" + ns});
  // Looks the name up in the naming service, so the reference is whichever factory was bound last.
  CORBA::Object_var obj = client.resolve(ns + "#test/factory");
  CosTransactions::TransactionFactory_var f = narrow<CosTransactions::TransactionFactory>(obj.in());
  CosTransactions::Control_var control = f->create(0);
  control->get_terminator()->commit(true);
  // The last event of the second daemon is the create made through the name, which proves that the
  // name led there and not to the first daemon.
  EXPECT_EQ(again.events().ids().back(), 200);
  // The first service no longer owns the name: it leaves it alone.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Resolved afresh after the first daemon has gone; equivalence with f shows that its stop did
  // not unbind the second daemon's factory.
  CORBA::Object_var still = client.resolve(ns + "#test/factory");
  EXPECT_TRUE(still->_is_equivalent(f.in()));
  // The owner takes it out when it stops.
  EXPECT_EQ(again.stop(SIGTERM), 0);
  // Without a "#name" part the address resolves to the root context, on which the lookup can be
  // made directly.
  CORBA::Object_var root_obj = client.resolve(ns);
  CosNaming::NamingContextExt_var root = narrow<CosNaming::NamingContextExt>(root_obj.in());
  // Resolving has to raise. A binding left behind would resolve and make outcome() return "ok".
  EXPECT_EQ(outcome([&] { CORBA::Object_var gone = root->resolve_str("test/factory"); }),
            "NotFound");
  names.signal(SIGTERM);
  names.wait(seconds(10));
}

// The example client of the README, run against the daemon as a user would.
TEST(ServerExample, SimpleClientCommits) {
  ServerProcess server;
  for (const std::string& address : {server.corbaloc(), server.ior()}) {
    ChildProcess client(program_path("simple_client"), {address});
    std::string out;
    while (auto line = client.read_line(seconds(20))) out += *line + "\n";
    // The output is read to its end before the wait, and serves as the failure message here and
    // below.
    EXPECT_EQ(client.wait(seconds(20)), 0) << out;
    for (const char* call : {"before_completion", "commit_one_phase", "StatusCommitted"}) {
      EXPECT_NE(out.find(call), std::string::npos) << out;
    }
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::vector<int> ids = server.events().ids();
  // One create for each run of the example, and it runs once per address.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 200), 2);
}

TEST(ServerCommandLine, HelpAndVersion) {
  TempDir dir;
  ChildProcess help(server_program(), {"--help"});
  std::string text;
  while (auto line = help.read_line(seconds(10))) text += *line + "\n";
  EXPECT_EQ(help.wait(seconds(10)), 0);
  // The list also holds default values and the name of an environment variable, so the help text
  // has to mention those as well as the options.
  for (const char* option : {"--endpoint", "--ior-file", "--config", "--set", "--event-log",
                             "--event-filter", "--verbose", "--orb-name", "--naming", "--help",
                             "--version", "giop:tcp:127.0.0.1:0", "stderr", "--tls-cert",
                             "--tls-key", "--tls-ca", "--tls-key-password-file",
                             "--allow-insecure", "ZV_OTS_TLS_KEY_PASSWORD", "--two-phase",
                             "--log", "--node"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  ChildProcess version(server_program(), {"--version"});
  auto first = version.read_line(seconds(10));
  ASSERT_TRUE(first.has_value());
  // regex_match needs the whole line to fit: "ots-vesk-server 1.2.3" passes, "ots-vesk-server 1.2"
  // does not.
  EXPECT_TRUE(std::regex_match(*first, std::regex("ots-vesk-server [0-9]+\\.[0-9]+\\.[0-9]+")));
  EXPECT_EQ(version.wait(seconds(10)), 0);
}

// The arguments may contain DIR, BADCONFIG, HELDPORT and FREEPORT, which the test replaces with
// values known only at run time.
struct BadInput {
  const char* name;
  std::vector<std::string> args;
  int status;
  // Searched for, not matched in full, so a pattern without "^" may fit anywhere in the message.
  const char* message;  // a regular expression for the first line of stderr
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class ServerBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(ServerBadInput, ExitStatusAndOneLineMessage) {
  TempDir dir;
  const std::string bad_config = dir.write("bad.toml", "[plugins.ots_vesk]\nuse_internal_orb = = true\n");
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    // DIR is replaced before BADCONFIG, so the path put in for BADCONFIG is not searched for DIR
    // again. "DIR/f.ior" becomes a file in this test's own directory.
    a = std::regex_replace(a, std::regex("DIR"), dir.path());
    a = std::regex_replace(a, std::regex("BADCONFIG"), bad_config);
    args.push_back(a);
  }
  // A port somebody else holds.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind() takes any free one and getsockname() then writes the chosen port
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(held, 1);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  // A second pass, because the held port is known only after getsockname(). free_port() is called
  // anew for each argument, so the placeholder in two arguments could give two ports.
  for (std::string& a : args) {
    a = std::regex_replace(a, std::regex("HELDPORT"), std::to_string(ntohs(addr.sin_port)));
    a = std::regex_replace(a, std::regex("FREEPORT"), std::to_string(free_port()));
  }
  // The socket stays open and listening during the run; closing it earlier would free the port,
  // and the EndpointInUse case could start normally.
  const auto [status, message] = run_to_end(args);
  close(held);
  EXPECT_EQ(status, GetParam().status);
  EXPECT_TRUE(std::regex_search(message, std::regex(GetParam().message))) << message;
  // Exactly one newline: the message is a single, finished line with no further output around it.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  // Nothing half-written is left where the IOR file was to go.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // bad.toml is written for each case, so it is the one file allowed to remain. Several failing
    // rows pass --ior-file to give this check something to catch.
    EXPECT_EQ(entry.path().filename(), "bad.toml");
  }
}

// Status 2 goes with command lines refused as they stand, such as an unknown option or a missing
// value. Status 1 goes with failures in acting on them: the configuration, the endpoint, the files
// or the naming service.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerBadInput,
    ::testing::Values(
        BadInput{"UnknownOption", {"--bogus"}, 2, "^ots-vesk-server: .*--bogus"},
        BadInput{"TwoPhaseWithoutLog", {"--two-phase", "--endpoint", "giop:tcp:127.0.0.1:FREEPORT"},
                 2, "^ots-vesk-server: --two-phase needs --log DIR and --node NAME"},
        BadInput{"TwoPhaseWithoutFixedPort", {"--two-phase", "--log", "DIR/log", "--node", "a"}, 2,
                 "^ots-vesk-server: --two-phase needs an --endpoint with a fixed port"},
        BadInput{"LogWithoutTwoPhase", {"--log", "DIR/log"}, 2,
                 "^ots-vesk-server: --log and --node go with --two-phase"},
        BadInput{"SetWithoutValue", {"--set", "plugins:ots_vesk:x"}, 2, "--set plugins:ots_vesk:x"},
        BadInput{"UnknownSink", {"--event-log", "console"}, 2, "--event-log console"},
        BadInput{"UnknownLevel", {"--event-filter", "ZV_OTS_VESK=loud"}, 2, "loud"},
        BadInput{"OrbOptionWithoutValue", {"-ORBtraceLevel"}, 2, "-ORBtraceLevel"},
        BadInput{"NotAnEndpoint", {"--endpoint", "tcp:1.2.3.4"}, 2, "--endpoint tcp:1.2.3.4"},
        BadInput{"ConfigDoesNotParse",
                 {"--config", "BADCONFIG", "--ior-file", "DIR/f.ior"}, 1, "bad\\.toml:2:[0-9]+"},
        BadInput{"EndpointInUse",
                 {"--endpoint", "giop:tcp:127.0.0.1:HELDPORT", "--ior-file", "DIR/f.ior"}, 1,
                 "giop:tcp:127\\.0\\.0\\.1:[0-9]+"},
        BadInput{"IorFileCannotBeWritten", {"--ior-file", "DIR/missing/f.ior"}, 1,
                 "missing/f\\.ior"},
        BadInput{"NamingServiceNotGiven", {"--naming", "x"}, 1, "no naming service given"},
        BadInput{"NamingServiceUnreachable",
                 {"--naming", "x", "-ORBInitRef", "NameService=corbaname::127.0.0.1:FREEPORT",
                  "--ior-file", "DIR/f.ior"},
                 1, "naming service"},
        BadInput{"EventLogFileCannotBeOpened", {"--event-log", "file:DIR/missing/x.log"}, 1,
                 "missing/x\\.log"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
