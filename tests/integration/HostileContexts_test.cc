// Contexts beyond the service's limits, sent as raw GIOP 1.2 requests over a
// plain socket: as recreate's argument to the daemon's factory, and as the
// transaction service context of a request to the account example's
// server. Each is answered with MARSHAL (or its connection closed) at
// once, the process's memory stays where it was, the next client is served
// and SIGTERM still stops the process cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/RawGiop.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ProcessStatus.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

const char* const kMarshal = "IDL:omg.org/CORBA/MARSHAL:1.0";

struct Payload {
  const char* name;
  void (*write)(CdrWriter&, unsigned);  // the whole context
  unsigned depth;
};

void anys(CdrWriter& w, unsigned depth) {
  write_context_head(w);
  write_nested_anys(w, depth);
}

void sequences(CdrWriter& w, unsigned depth) {
  write_context_head(w);
  write_nested_sequences(w, depth);
}

// An otid that claims more bytes than the request has.
void long_tid(CdrWriter& w, unsigned) { write_context_head(w, 0x7FFFFFF0u); }

const Payload kPayloads[] = {
    {"Anys24", anys, 24},
    {"Anys32", anys, 32},
    {"Anys100000", anys, 100000},
    {"Sequences5000", sequences, 5000},
    {"Sequences10000", sequences, 10000},
    {"TidBeyondTheMessage", long_tid, 0},
};

enum class Target { Recreate, ServiceContext };

struct Case {
  Target target;
  Payload payload;
};

std::string name_of(const Case& c) {
  return std::string(c.target == Target::Recreate ? "Recreate_" : "ServiceContext_") +
         c.payload.name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return name_of(info.param); }

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

// The payload's context at the writer's position.
void write_context(CdrWriter& w, const void* arg) {
  const Payload& p = *static_cast<const Payload*>(arg);
  p.write(w, p.depth);
}

// deposit's argument.
void write_amount(CdrWriter& w, const void*) { w.ulong(5); }

class HostileContexts : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    service = std::make_unique<ServerProcess>();
    if (GetParam().target == Target::ServiceContext) {
      account_server = std::make_unique<ChildProcess>(
          program_path("account_server"), std::vector<std::string>{"--sqlite", dir.file("accounts.db")},
          dir.file("server.txt"));
      auto line = account_server->read_line(seconds(20));
      ASSERT_TRUE(line && line->rfind("account: ", 0) == 0) << read_file(dir.file("server.txt"));
      account = line->substr(9);
    }
  }

  ChildProcess& target_process() {
    return account_server ? *account_server : service->process();
  }

  // A normal transaction through the process under attack.
  bool normal_transaction() {
    if (!account_server) {
      ChildProcess c(program_path("simple_client"), {service->corbaloc()});
      while (c.read_line(seconds(30))) {
      }
      return c.wait(seconds(30)) == 0;
    }
    ChildProcess c(program_path("account_client"), {service->corbaloc(), account, "1", "commit"});
    std::string out;
    while (auto line = c.read_line(seconds(30))) out += *line;
    return c.wait(seconds(30)) == 0 && out == "committed";
  }

  Bytes hostile_request() {
    const Payload& p = GetParam().payload;
    if (GetParam().target == Target::Recreate) {
      return giop_request(1, iiop_target(service->ior()).key, "recreate", {}, write_context, &p);
    }
    CdrWriter context;
    context.octet(1);  // little endian
    write_context(context, &p);
    return giop_request(1, iiop_target(account).key, "deposit", {{0, context.bytes()}},
                        write_amount, nullptr);
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> service;
  std::unique_ptr<ChildProcess> account_server;
  std::string account;
};

TEST_P(HostileContexts, AreRefusedAtOnceAndCostNothingLasting) {
  ASSERT_TRUE(normal_transaction());
  const pid_t pid = target_process().pid();
  const long before = resident_kib(pid);
  const IiopTarget target = iiop_target(account_server ? account : service->ior());
  const Bytes request = hostile_request();

  const RawOutcome out = send_raw(target, request, seconds(10));
  const long after = resident_kib(pid);
  std::printf("%s: %zu bytes, answer \"%s\" after %lld ms, VmRSS %ld -> %ld KiB\n",
              name_of(GetParam()).c_str(), request.size(), out.what.c_str(),
              static_cast<long long>(out.elapsed.count()), before, after);
  EXPECT_TRUE(out.what == kMarshal || out.what == "closed") << out.what;
  if (out.what == kMarshal) {
    EXPECT_EQ(out.minor, 0u);
    EXPECT_EQ(out.completed, 1u);  // COMPLETED_NO
  }
  // Within a second on an idle machine; the bound here leaves room for a
  // loaded one.
  EXPECT_LT(out.elapsed, seconds(5));
  EXPECT_LT(after - before, 8 * 1024);

  EXPECT_TRUE(normal_transaction());
  target_process().signal(SIGTERM);
  EXPECT_EQ(target_process().wait(seconds(20)), 0);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (Target t : {Target::Recreate, Target::ServiceContext}) {
    for (const Payload& p : kPayloads) all.push_back({t, p});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileContexts, ::testing::ValuesIn(cases()), case_name);

// A well-formed context with a nil coordinator, an otid of `tid` bytes and
// a double in implementation_specific_data, whose padding depends on
// `tid` and on the request header of the GIOP version.
void write_context_with_double(CdrWriter& w, const void* arg) {
  const std::uint32_t tid = *static_cast<const std::uint32_t*>(arg);
  w.ulong(30);
  for (int i = 0; i < 2; ++i) w.string("").ulong(0);
  w.ulong(0).ulong(0).octets(Bytes(tid, 7));
  w.ulong(0);  // no parents
  w.ulong(6 + 1);  // tk_double
  w.align(8).raw({0, 0, 0, 0, 0, 0, 0xf8, 0x3f});  // 1.5
}

TEST(WellFormedContexts, ReachRecreateOverEveryGiopVersion) {
  ServerProcess service;
  const IiopTarget target = iiop_target(service.ior());
  for (std::uint8_t minor : {0, 1, 2}) {
    for (std::uint32_t tid = 1; tid <= 8; ++tid) {
      SCOPED_TRACE("GIOP 1." + std::to_string(minor) + ", tid of " + std::to_string(tid));
      const RawOutcome out = send_raw(
          target, giop_request(tid, target.key, "recreate", {}, write_context_with_double, &tid, minor),
          seconds(10));
      // Decoded in full, then refused for its nil coordinator
      // (BAD_PARAM PROPAGATION_CONTEXT), not for its bytes.
      EXPECT_EQ(out.what, "IDL:omg.org/CORBA/BAD_PARAM:1.0");
      EXPECT_EQ(out.minor, 0x5A560A00u);
    }
  }
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
