// Implicit propagation of transactions between processes: a client begins
// with its Current and calls objects of a peer process, whose upcalls see
// (or refuse) the client's transaction according to their OTS policy.
#include <ZV_OTS_Current.hh>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceClient.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A reader of CDR encapsulations, written here so that the test checks the
// bytes on the wire rather than trusting the ORB that made them.
class Cdr {
 public:
  // Takes the first octet as the byte order flag: 0 means big-endian, anything else little-endian.
  // It stays in m_data, so positions, and with them alignment, are counted from that octet.
  explicit Cdr(std::vector<CORBA::Octet> data) : m_data(std::move(data)) {
    m_little = octet() != 0;  // the byte order octet
  }
  // at() throws std::out_of_range past the end, so a read here beyond a truncated context fails
  // the test.
  CORBA::Octet octet() { return m_data.at(m_pos++); }
  CORBA::ULong ulong() {
    // CDR aligns a ulong to 4 bytes within the encapsulation: position 1, just after the byte
    // order octet, becomes 4, while 8 stays 8.
    m_pos = (m_pos + 3) & ~std::size_t{3};
    CORBA::ULong v = 0;
    for (int i = 0; i < 4; ++i) {
      const CORBA::ULong b = m_data.at(m_pos + i);
      // 1E 00 00 00 read as little-endian and 00 00 00 1E read as big-endian both give 30.
      v |= m_little ? b << (8 * i) : b << (8 * (3 - i));
    }
    m_pos += 4;
    return v;
  }
  CORBA::Long long_() { return static_cast<CORBA::Long>(ulong()); }
  // A ulong count followed by that many bytes. Padding after them is not skipped here, because the
  // next ulong() aligns itself.
  std::vector<CORBA::Octet> octets() {
    const CORBA::ULong n = ulong();
    std::vector<CORBA::Octet> out(m_data.begin() + m_pos, m_data.begin() + m_pos + n);
    m_pos += n;
    return out;
  }
  std::string string() {
    std::vector<CORBA::Octet> chars = octets();
    // A CDR string's length counts its NUL: "ab" arrives as length 3. For a length of 0 there is
    // nothing to drop, and stepping back would leave the buffer.
    return std::string(chars.begin(), chars.end() - (chars.empty() ? 0 : 1));  // without its NUL
  }
  // An object reference: its type id, and whether it has any profile.
  std::pair<std::string, CORBA::ULong> ior() {
    std::string type_id = string();
    const CORBA::ULong profiles = ulong();
    // The profiles are walked although their contents are dropped, because the next field of the
    // context begins after the last one.
    for (CORBA::ULong i = 0; i < profiles; ++i) {
      ulong();   // tag
      octets();  // profile data
    }
    return {type_id, profiles};
  }
  bool at_end() const { return m_pos == m_data.size(); }

 private:
  std::vector<CORBA::Octet> m_data;
  std::size_t m_pos = 0;
  bool m_little = false;
};

// Joins three parties: the service daemon, a client ORB in the test process, and a peer process
// that holds the probes. Nothing runs until a test calls start(), so each test can choose its
// client settings first.
class Propagation : public ::testing::Test {
 protected:
  // The order is fixed: the client needs the server, and the peer needs the client's ORB. The
  // client_settings reach the client alone.
  void start(std::vector<std::pair<std::string, ZV_Config::Value>> client_settings = {}) {
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--set", "plugins:ots_vesk:transaction_timeout_period=50"});
    client = std::make_unique<ServiceClient>(
        server.get(), std::vector<std::string>{"-ORBverifyObjectExistsAndType", "0"},
        std::move(client_settings));
    current = client->current();
    peer = std::make_unique<PeerProcess>(
        client->orb(), std::vector<std::string>{"plugins:ots_vesk:transaction_timeout_period=50"});
  }
  // Undoes start() backwards: the Current and the peer depend on the client's ORB, and the client
  // was given a plain pointer to the server.
  void TearDown() override {
    current = CosTransactions::Current::_nil();
    peer.reset();
    client.reset();
    server.reset();
  }
  // The caller owns the returned reference and should keep it in a Probe_var.
  ZV_Test::Probe_ptr probe(const char* kind) { return peer->peer()->get_probe(kind); }
  // The temporary String_var frees the CORBA string only after the std::string has been copied
  // from it.
  std::string name() { return CORBA::String_var(current->get_transaction_name()).in(); }

  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ServiceClient> client;
  std::unique_ptr<PeerProcess> peer;
  CosTransactions::Current_var current;
};

// Copies the buffer, so the result outlives the temporary Octets_var at the call sites.
std::vector<CORBA::Octet> bytes(const ZV_Test::Octets& o) {
  return std::vector<CORBA::Octet>(o.get_buffer(), o.get_buffer() + o.length());
}

TEST_F(Propagation, TheServiceContextHoldsThePropagationContext) {
  start();
  ZV_Test::Probe_var p = probe("plain");
  // Outside a transaction the request carries no context, which the probe reports as length 0.
  EXPECT_EQ(ZV_Test::Octets_var(p->received_context())->length(), 0u);

  // A time-out applies to transactions begun afterwards, so it is set before begin(); the 30 then
  // comes back as the context's first field.
  current->set_timeout(30);
  current->begin();
  CosTransactions::Control_var control = current->get_control();
  CosTransactions::PropagationContext_var expected = control->get_coordinator()->get_txcontext();
  for (int call = 0; call < 2; ++call) {  // built once, the same every time
    Cdr cdr(bytes(ZV_Test::Octets_var(p->received_context()).in()));
    EXPECT_EQ(cdr.ulong(), 30u);  // timeout
    const auto coord = cdr.ior();
    EXPECT_EQ(coord.first, "IDL:zvots.org/ZV_OTS_Vesk/Transaction:1.0");
    EXPECT_GT(coord.second, 0u);
    const auto term = cdr.ior();
    EXPECT_EQ(term.first, coord.first);
    EXPECT_EQ(cdr.long_(), expected->current.otid.formatID);
    EXPECT_EQ(cdr.long_(), expected->current.otid.bqual_length);
    const std::vector<CORBA::Octet> tid = cdr.octets();
    EXPECT_EQ(tid, std::vector<CORBA::Octet>(expected->current.otid.tid.get_buffer(),
                                             expected->current.otid.tid.get_buffer() +
                                                 expected->current.otid.tid.length()));
    EXPECT_EQ(cdr.ulong(), 0u);  // parents
    EXPECT_EQ(cdr.ulong(), 0u);  // implementation_specific_data: tk_null, no value
    EXPECT_TRUE(cdr.at_end());
  }
  CosTransactions::Control_var suspended = current->suspend();
  EXPECT_EQ(ZV_Test::Octets_var(p->received_context())->length(), 0u);
  // rollback() acts on the thread's current transaction, so the suspended one has to be attached
  // again first.
  current->resume(suspended.in());
  current->rollback();
}

TEST_F(Propagation, SwitchedOffBySetting) {
  start({{"plugins:ots:propagate_context", ZV_Config::Value(false)}});
  ZV_Test::Probe_var p = probe("adapts");
  current->begin();
  // The transaction exists at the client but is not sent, so even the probe that adapts to a
  // caller's transaction sees none.
  EXPECT_EQ(ZV_Test::Octets_var(p->received_context())->length(), 0u);
  EXPECT_EQ(std::string(CORBA::String_var(p->current_transaction()).in()), "");
  current->rollback();
}

// Apart from "SAME", the strings are compared literally with what the test's call() gives: a name
// in brackets, or the text outcome() makes of an exception.
struct PolicyCase {
  const char* kind;
  const char* with_transaction;     // "SAME": the upcall sees the caller's transaction
  const char* without_transaction;  // what the call gives without one
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.kind; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class PolicyRules : public Propagation, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyRules, WhatTheUpcallSees) {
  start();
  ZV_Test::Probe_var p = probe(GetParam().kind);
  auto call = [&] {
    std::string seen;
    std::string result = outcome([&] { seen = CORBA::String_var(p->current_transaction()).in(); });
    // The brackets tell a call that succeeded without a transaction, "[]", from one that raised.
    return result == "ok" ? "[" + seen + "]" : result;
  };
  EXPECT_EQ(call(), GetParam().without_transaction);
  current->begin();
  // "SAME" can be resolved only now, since the name is known once begin() has run: a transaction
  // named X gives "[X]".
  const std::string expected = std::string(GetParam().with_transaction) == "SAME"
                                   ? "[" + name() + "]"
                                   : GetParam().with_transaction;
  EXPECT_EQ(call(), expected);
  current->rollback();
}

// "requires" refuses a call without a transaction and "forbids" one with a transaction. "plain"
// accepts both but never sees the caller's transaction, while "adapts" and "transactional" see
// whatever there is.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyRules,
    ::testing::Values(PolicyCase{"adapts", "SAME", "[]"},
                      PolicyCase{"requires", "SAME", "TRANSACTION_REQUIRED 0x0 COMPLETED_NO"},
                      PolicyCase{"forbids", "INVALID_TRANSACTION 0x5a560a00 COMPLETED_NO", "[]"},
                      PolicyCase{"plain", "[]", "[]"},
                      PolicyCase{"transactional", "SAME", "[]"}),
    [](const auto& info) { return std::string(info.param.kind); });

TEST_F(Propagation, NoTransactionLeftOnTheUpcallThread) {
  start();
  ZV_Test::Probe_var p = probe("adapts");
  current->begin();
  EXPECT_EQ(outcome([&] { p->fail(); }), "BAD_OPERATION 0x0 COMPLETED_NO");
  EXPECT_EQ(std::string(CORBA::String_var(p->current_transaction()).in()), name());
  CosTransactions::Control_var suspended = current->suspend();
  // The same connection, so the same upcall thread of the peer: it has no
  // transaction once an upcall is over, also after one that raised.
  EXPECT_EQ(std::string(CORBA::String_var(p->current_transaction()).in()), "");
  current->resume(suspended.in());
  // In the first round a successful upcall came between the failure and the check. Here the
  // request right after the failing one is already without a transaction, so nothing in between
  // can hide a leftover.
  EXPECT_EQ(outcome([&] { p->fail(); }), "BAD_OPERATION 0x0 COMPLETED_NO");
  suspended = current->suspend();
  EXPECT_EQ(std::string(CORBA::String_var(p->current_transaction()).in()), "");
  current->resume(suspended.in());
  current->rollback();
}

struct EndCase {
  const char* name;
  int how;  // 0 commit, 1 rollback, 2 time-out
  // The complete text of the one call expected in the peer's record: enlisting "x" shows up as
  // "x.r" followed by the operation.
  const char* resource_call;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ServerResource : public Propagation, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServerResource, IsDrivenByTheClientsEnd) {
  start();
  ZV_Test::Probe_var p = probe("adapts");
  // Set before begin() so that it covers this transaction. Neither branch below runs in this case,
  // which leaves the time-out alone to end it.
  if (GetParam().how == 2) current->set_timeout(1);
  current->begin();
  p->enlist("x");
  if (GetParam().how == 0) current->commit(true);
  if (GetParam().how == 1) current->rollback();
  // The call is recorded in another process, and in the time-out case no client call waits for it,
  // hence the polling.
  ASSERT_TRUE(eventually([&] { return !peer->calls().empty(); }));
  EXPECT_EQ(peer->calls(), (Calls{GetParam().resource_call}));
  if (GetParam().how == 2) {
    // The time-out's rollback is what the late commit learns.
    EXPECT_EQ(outcome([&] { current->commit(true); }),
              "TRANSACTION_ROLLEDBACK 0x5a560a00 COMPLETED_YES");
  }
}

// With a single resource enlisted, the commit arrives as commit_one_phase, without a separate
// prepare.
INSTANTIATE_TEST_SUITE_P(Table, ServerResource,
                         ::testing::Values(EndCase{"Commit", 0, "x.r.commit_one_phase"},
                                           EndCase{"Rollback", 1, "x.r.rollback"},
                                           EndCase{"Timeout", 2, "x.r.rollback"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
