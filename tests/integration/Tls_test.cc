// The daemon over TLS: clients and participants with certificates of the
// service's CA, clients that are refused at the handshake, and start-up
// errors of the TLS files, with certificates made for each run.
#include <omniORB4/CORBA.h>
#include <gtest/gtest.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>

#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

// One certificate set for the whole file: openssl takes a while.
const TestCertificates& certs() {
  // Built on the first call and kept through a pointer that is never deleted, so the references
  // handed out stay valid for every test of the process, whichever runs first.
  static const TestCertificates* c = new TestCertificates();
  return *c;
}

// Takes `a` by value, so the caller's list stays as it was and can be used again; the order is
// kept, `a` first and then `b`.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A finished client: `out` holds its standard output with each line ended by a newline, `err` its
// standard error. A status of -1 means that no exit status came in time.
struct ClientRun {
  int status;
  std::string out, err;
};

// `program` (simple_client by default) against `factory` with `args`, to
// its end.
ClientRun run_client(const std::string& factory, const std::vector<std::string>& args,
                     const std::string& program = "simple_client") {
  // Declared before the child, so it is destroyed after it: the folder has to exist while the
  // child writes its stderr there and until the file is read for the result.
  TempDir dir;
  ChildProcess client(program_path(program), concat({factory}, args), dir.file("stderr.txt"));
  // The output is read to its end before the wait, because a child that writes to a full pipe
  // blocks and would not exit. The 30 seconds start anew with each line, so they don't limit the
  // whole run.
  std::string out;
  while (auto line = client.read_line(seconds(30))) out += *line + "\n";
  const auto status = client.wait(seconds(30));
  // -1 can't be taken for success, so a client that hangs fails expect_committed. The tests that
  // want a non-zero status look at the client's text as well.
  return {status.value_or(-1), out, read_file(dir.file("stderr.txt"))};
}

// omniORB's own options for omniorb_tls_client, which take the certificate
// NAME as it is (expired or of another CA), so that the service is the one
// to refuse it.
std::vector<std::string> omniorb_tls_options(const std::string& name) {
  // omniORB reads the certificate and its key from one file, hence the "-keycert.pem" files. The
  // CA file is the service's own even for "stranger", so the client accepts the service and only
  // its own certificate is in question.
  return {"-ORBsslCAFile", certs().file("ca.pem"), "-ORBsslKeyFile",
          certs().file(name + "-keycert.pem"), "-ORBsslKeyPassword", "unused"};
}

// What the IOR's IIOP profiles offer: plain ports and TLS ports.
struct Offers {
  std::vector<CORBA::UShort> plain, tls;
};

// Works on the text of the reference alone and sends no request to the daemon. A daemon that
// listens only on TLS port 40123 should give an empty `plain` and {40123} in `tls`.
Offers offers_of(const std::string& ior) {
  TestOrb orb;
  CORBA::Object_var obj = orb.orb()->string_to_object(ior.c_str());
  Offers out;
  // _getIOR hands over a counted reference that the caller has to release. `profiles` points into
  // that object, so the release comes after the loop.
  omniIOR* parsed = obj->_PR_getobj()->_getIOR();
  const IOP::TaggedProfileList& profiles = parsed->iopProfiles();
  for (CORBA::ULong k = 0; k < profiles.length(); ++k) {
    if (profiles[k].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[k], body);
    // A profile always has a port field; 0 there means that the address takes no plain connections
    // and that the real port is in a TLS component.
    if (body.address.port != 0) out.plain.push_back(body.address.port);
    for (CORBA::ULong c = 0; c < body.components.length(); ++c) {
      const IOP::TaggedComponent& comp = body.components[c];
      // A component's data is a CDR encapsulation, with its own byte order mark at the front. The
      // fields can only be read in sequence, so those before the port are read even though they
      // aren't used.
      cdrEncapsulationStream e(comp.component_data.get_buffer(), comp.component_data.length(), 1);
      if (comp.tag == IOP::TAG_ALTERNATE_IIOP_ADDRESS) {
        CORBA::String_var host = e.unmarshalRawString();
        CORBA::UShort port;
        port <<= e;
        out.plain.push_back(port);
      } else if (comp.tag == IOP::TAG_SSL_SEC_TRANS) {
        // Three 16-bit values in a row: what the target supports, what it requires, and the port.
        // Only the port is kept.
        CORBA::UShort supported, required, port;
        supported <<= e;
        required <<= e;
        port <<= e;
        out.tls.push_back(port);
      }
    }
  }
  parsed->release();
  return out;
}

// The exit status alone wouldn't show that the service reached the client's participants, so their
// calls are looked for in the output too: the synchronization before and after, the resource in
// between. The order of the calls isn't checked.
void expect_committed(const ClientRun& run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* call : {"before_completion", "commit_one_phase", "StatusCommitted"}) {
    EXPECT_NE(run.out.find(call), std::string::npos) << run.out;
  }
}

TEST(Tls, TransactionsOverTlsAndRefusedClients) {
  ServerProcess server(certs().options("server"));
  // Fatal, since the next lines index the first endpoint. The daemon picks the port, so it is
  // taken from this endpoint and then compared with the corbaloc and the IOR, which must name the
  // same one.
  ASSERT_EQ(server.endpoints().size(), 1u);
  std::smatch port;
  ASSERT_TRUE(std::regex_match(server.endpoints()[0], port,
                               std::regex("giop:ssl:127\\.0\\.0\\.1:([0-9]+)")))
      << server.endpoints()[0];
  EXPECT_EQ(server.corbaloc(),
            "corbaloc:ssliop:127.0.0.1:" + port[1].str() + "/TransactionFactory");
  const Offers offers = offers_of(server.ior());
  EXPECT_TRUE(offers.plain.empty());
  EXPECT_EQ(offers.tls, std::vector<CORBA::UShort>{CORBA::UShort(std::stoi(port[1].str()))});

  // A client with a certificate of the CA, its participants on giop:ssl:
  // the service calls them back over TLS with its own certificate.
  expect_committed(run_client(server.corbaloc(), certs().options("client")));

  // One client that must be turned away: `name` labels failures, and `program` is also the prefix
  // expected on its error line.
  struct Refused {
    const char* name;
    const char* program;
    std::vector<std::string> args;
  };
  const Refused refused[] = {
      {"no certificate", "simple_client", {"--tls-ca", certs().file("ca.pem")}},
      {"another CA", "omniorb_tls_client", omniorb_tls_options("stranger")},
      {"expired", "omniorb_tls_client", omniorb_tls_options("expired")},
  };
  // The same client with a good certificate is let in: what refuses the
  // others is their certificate.
  EXPECT_EQ(run_client(server.corbaloc(), omniorb_tls_options("client"), "omniorb_tls_client").out,
            "created\n");
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const ClientRun run = run_client(server.corbaloc(), r.args, r.program);
    EXPECT_NE(run.status, 0) << run.out;
    // Either exception will do: a handshake that breaks off may reach the client as a lost
    // connection or as one that couldn't be made.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex(std::string(r.program) + ": (COMM_FAILURE|TRANSIENT)")))
        << run.err;
    EXPECT_EQ(run.out.find("created transaction"), std::string::npos) << run.out;
    // The service goes on serving.
    expect_committed(run_client(server.corbaloc(), certs().options("client")));
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Read after the stop, when the daemon writes no more events.
  const std::vector<int> ids = server.events().ids();
  // Event 200 is logged once per created transaction: one for the first client, one for
  // omniorb_tls_client with the good certificate and one after each of the three refusals, 1 + 1 +
  // 3 = 5. A sixth would mean that a refused client got through.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 200), 5);
}

TEST(Tls, EncryptedKeyWithPasswordFromFileOrEnvironment) {
  // Without a password on purpose: each half of the test adds its own source. The NoKeyPassword
  // row below shows that these options alone end in exit status 1.
  const std::vector<std::string> tls = {
      "--tls-cert", certs().file("server.pem"), "--tls-key", certs().file("server-encrypted.key"),
      "--tls-ca",   certs().file("ca.pem")};
  {
    ServerProcess server(concat(tls, {"--tls-key-password-file", certs().file("password.txt")}));
    expect_committed(run_client(server.corbaloc(), certs().options("client")));
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // The password must not turn up in anything the daemon writes to stderr.
    EXPECT_EQ(server.stderr_text().find(TestCertificates::kPassword), std::string::npos);
  }
  // The child inherits the variable; nothing else in this process reads it.
  setenv("ZV_OTS_TLS_KEY_PASSWORD", TestCertificates::kPassword, 1);
  ServerProcess server(tls);
  // Removed as soon as the child has started, or daemons started later in this process would
  // inherit it and NoKeyPassword would find a password after all.
  unsetenv("ZV_OTS_TLS_KEY_PASSWORD");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Verification stays on whatever omniORB's own option says.
TEST(Tls, VerifyModeNoneStillRefusesClientsWithoutCertificate) {
  ServerProcess server(concat(certs().options("server"), {"-ORBsslVerifyMode", "none"}));
  // This client knows the CA, so it can verify the service, but has no certificate of its own to
  // show.
  const ClientRun run = run_client(server.corbaloc(), {"--tls-ca", certs().file("ca.pem")});
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("created transaction"), std::string::npos) << run.out;
  expect_committed(run_client(server.corbaloc(), certs().options("client")));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The propagation example over TLS: the daemon, account_server (which
// imports the client's transaction from the daemon) and account_client,
// each with a certificate of the CA.
TEST(Tls, AccountExampleOverTls) {
  ServerProcess service(certs().options("server"));
  TempDir dir;
  std::vector<std::string> server_args = certs().options("client");
  server_args.insert(server_args.end(), {"--sqlite", dir.file("accounts.db")});
  ChildProcess server(program_path("account_server"), server_args, dir.file("server.txt"));
  // The first line announces the account's reference after "account: ", which is 9 characters
  // long, hence the substr(9) below. Waiting for it also ensures that the server is up before a
  // client calls it.
  auto line = server.read_line(seconds(20));
  ASSERT_TRUE(line && line->rfind("account: ", 0) == 0) << read_file(dir.file("server.txt"));
  const std::string account = line->substr(9);
  // Runs account_client once, with the daemon's address and the account first, then the command,
  // then the TLS options. Returns the exit status, or -1 if there was none in time, and the whole
  // output.
  auto client = [&](std::vector<std::string> args) {
    ChildProcess c(program_path("account_client"),
                   concat(concat({service.corbaloc(), account}, args), certs().options("client")));
    std::string out;
    while (auto l = c.read_line(seconds(30))) out += *l + "\n";
    return std::make_pair(c.wait(seconds(30)).value_or(-1), out);
  };
  EXPECT_EQ(client({"10", "commit"}), std::make_pair(0, std::string("committed\n")));
  auto done = server.read_line(seconds(20));
  ASSERT_TRUE(done);
  // 23 is the length of "committed deposit of 10"; whatever follows on the line is left unchecked.
  EXPECT_EQ(done->substr(0, 23), "committed deposit of 10");
  // A second client process reads the sum back. The database is new in this test's folder, so the
  // one deposit of 10 is the whole balance.
  EXPECT_EQ(client({"balance"}), std::make_pair(0, std::string("balance 10\n")));
  // account_server goes first, while the daemon it uses is still running.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(seconds(20)), 0);
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

// One start that must fail. In the table, status 2 goes with an option that lacks another it
// needs, and 1 with files or addresses that are refused.
struct BadStart {
  const char* name;
  std::vector<std::string> args;  // CERTS is the certificates' directory
  int status;
  const char* message;  // a regular expression for the one line on stderr
};

// googletest finds this by argument lookup and prints the case's name; otherwise it would dump the
// struct's bytes.
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

class TlsBadStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(TlsBadStart, ExitStatusAndOneLine) {
  std::vector<std::string> args;
  // CERTS is replaced here and not in the table, because the table is built when the tests are
  // registered, and certificates should be made only once a test runs.
  for (const std::string& a : GetParam().args) {
    args.push_back(std::regex_replace(a, std::regex("CERTS"), certs().dir()));
  }
  TempDir dir;
  ChildProcess p(server_program(), args, dir.file("stderr.txt"));
  const auto status = p.wait(seconds(30));
  const std::string message = read_file(dir.file("stderr.txt"));
  // If the daemon starts after all and doesn't exit within 30 seconds, `status` is empty and
  // equals no number, so the case fails.
  EXPECT_EQ(status, GetParam().status) << message;
  EXPECT_TRUE(std::regex_search(message, std::regex(GetParam().message))) << message;
  // Exactly one newline: a second line, such as a usage text or an ORB trace, fails the case.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_EQ(message.find(TestCertificates::kPassword), std::string::npos);
  EXPECT_EQ(message.find(TestCertificates::kWrongPassword), std::string::npos);
}

// Expands to six list elements. The arguments must be string literals, since they are joined to
// "CERTS/" by adjacency; an empty key thus gives "CERTS/", the folder itself, which UnreadableKey
// relies on.
#define TLS_FILES(cert, key) \
  "--tls-cert", "CERTS/" cert, "--tls-key", "CERTS/" key, "--tls-ca", "CERTS/ca.pem"

// The last argument makes each row's name part of the test's name, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsBadStart,
    ::testing::Values(
        BadStart{"MissingCertificate", {TLS_FILES("none.pem", "server.key")}, 1,
                 "^ots-vesk-server: --tls-cert [^ ]*/none\\.pem: cannot read: No such file"},
        BadStart{"MissingCa",
                 {"--tls-cert", "CERTS/server.pem", "--tls-key", "CERTS/server.key", "--tls-ca",
                  "CERTS/none.pem"},
                 1, "^ots-vesk-server: --tls-ca [^ ]*/none\\.pem: cannot read: No such file"},
        // A folder: unreadable even for root.
        BadStart{"UnreadableKey", {TLS_FILES("server.pem", "")}, 1,
                 "^ots-vesk-server: --tls-key [^ ]*/: cannot read: Is a directory"},
        BadStart{"NotACertificate", {TLS_FILES("password.txt", "server.key")}, 1,
                 "^ots-vesk-server: --tls-cert [^ ]*/password\\.txt: no PEM certificate"},
        BadStart{"KeyOfAnotherCertificate", {TLS_FILES("server.pem", "client.key")}, 1,
                 "^ots-vesk-server: --tls-key [^ ]*/client\\.key: does not match the "
                 "certificate in [^ ]*/server\\.pem"},
        BadStart{"ExpiredCertificate", {TLS_FILES("expired.pem", "expired.key")}, 1,
                 "^ots-vesk-server: --tls-cert [^ ]*/expired\\.pem: expired on "},
        BadStart{"CertificateOfAnotherCa", {TLS_FILES("stranger.pem", "stranger.key")}, 1,
                 "^ots-vesk-server: --tls-cert [^ ]*/stranger\\.pem: does not verify against "
                 "--tls-ca"},
        BadStart{"WrongKeyPassword",
                 {TLS_FILES("server.pem", "server-encrypted.key"), "--tls-key-password-file",
                  "CERTS/wrong-password.txt"},
                 1, "^ots-vesk-server: --tls-key [^ ]*/server-encrypted\\.key: wrong key password"},
        BadStart{"NoKeyPassword", {TLS_FILES("server.pem", "server-encrypted.key")}, 1,
                 "^ots-vesk-server: --tls-key [^ ]*: the key is encrypted and no password was "
                 "given"},
        // A documentation address (TEST-NET-1) that no interface here has:
        // should the refusal ever fail, the daemon still cannot listen on it.
        BadStart{"PlainTcpBeyondLoopback",
                 {TLS_FILES("server.pem", "server.key"), "--endpoint", "giop:ssl:127.0.0.1:0",
                  "--endpoint", "giop:tcp:192.0.2.1:0"},
                 1,
                 "^ots-vesk-server: --endpoint giop:tcp:192\\.0\\.2\\.1:0: plain TCP beyond "
                 "loopback next to TLS"},
        BadStart{"PlainTcpBeyondLoopbackWithoutTls", {"--endpoint", "giop:tcp:192.0.2.1:0"}, 1,
                 "^ots-vesk-server: --endpoint giop:tcp:192\\.0\\.2\\.1:0: plain TCP beyond "
                 "loopback; use TLS"},
        BadStart{"PlainTcpBeyondLoopbackGivenToOmniOrb", {"-ORBendPoint", "giop:tcp:192.0.2.1:0"},
                 1,
                 "^ots-vesk-server: -ORBendPoint giop:tcp:192\\.0\\.2\\.1:0: plain TCP beyond "
                 "loopback; use TLS"},
        BadStart{"CertificateWithoutKey",
                 {"--tls-cert", "CERTS/server.pem", "--tls-ca", "CERTS/ca.pem"}, 2,
                 "^ots-vesk-server: .*--tls-key"},
        BadStart{"SslEndpointWithoutTls", {"--endpoint", "giop:ssl:127.0.0.1:0"}, 2,
                 "^ots-vesk-server: --endpoint giop:ssl:127\\.0\\.0\\.1:0: giop:ssl needs"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
