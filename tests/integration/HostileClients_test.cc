// Clients that use legitimate calls against other clients or against the
// service itself, through the real daemon: an otid taken from a context or
// an event is no key to the transaction it names, whoever imports an otid
// first cannot capture the real superior's import, imports behind a
// superior that never answers end within one call time-out, and nothing a
// client asks for makes the service hold more than its limits allow.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/ForeignSuperior.h"
#include "tests/support/Gate.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kCallTimeout{1000};
// Sanitizers make every allocation larger and keep freed memory for a while:
// resident memory then says nothing about what the service keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kForeignCoordinator = "INVALID_TRANSACTION 0x5a560a01 COMPLETED_NO";
constexpr const char* kTooManyTransactions = "NO_RESOURCES 0x5a560a00 COMPLETED_NO";
constexpr const char* kTooManySynchronizations = "IMP_LIMIT 0x5a560a01 COMPLETED_NO";
constexpr const char* kTimeoutTooLong = "IMP_LIMIT 0x5a560a02 COMPLETED_NO";

class HostileClients : public ServiceFixture {
 protected:
  void start(std::vector<std::string> settings) {
    std::vector<std::string> args{"--http", "127.0.0.1:0", "--set",
                                  "plugins:ots_vesk:call_timeout=" +
                                      std::to_string(kCallTimeout.count())};
    for (const std::string& s : settings) {
      args.push_back("--set");
      args.push_back("plugins:ots_vesk:" + s);
    }
    start_service(args);
  }
  void TearDown() override {
    release->open();
    superiors.clear();
  }
  ForeignSuperior& superior(const std::string& tid) {
    superiors.push_back(std::make_unique<ForeignSuperior>(client(), tid, 0));
    return *superiors.back();
  }
  // The value of one series of the daemon's /metrics ("" when absent).
  std::string metric(const std::string& series) {
    const HttpAnswer a = http_request(HttpTarget::parse(server().http()), "/metrics");
    const std::string line_start = series + " ";
    std::size_t at = a.body.find("\n" + line_start);
    if (at == std::string::npos) return "";
    at += 1 + line_start.size();
    return a.body.substr(at, a.body.find('\n', at) - at);
  }
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  std::vector<std::unique_ptr<ForeignSuperior>> superiors;
};

// A second client knows the victim's otid (from its context, or from an
// event) and asks recreate for it with a coordinator of its own: it gets
// nothing, its coordinator hears nothing, and the victim commits.
TEST_F(HostileClients, AVictimsOtidWithAnotherCoordinatorGetsNothing) {
  start({});
  CosTransactions::Control_var victim = factory()->create(0);
  CosTransactions::Coordinator_var coord = victim->get_coordinator();
  CosTransactions::Resource_var r = resource("victim");
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  CosTransactions::PropagationContext_var victims = coord->get_txcontext();

  ForeignSuperior& attacker = superior("attacker");
  CosTransactions::PropagationContext stolen = attacker.context();
  stolen.current.otid = victims->current.otid;
  stolen.timeout = victims->timeout;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = factory()->recreate(stolen); }),
              kForeignCoordinator);
  }
  // A terminator the context does not carry makes no difference.
  stolen.current.term = CosTransactions::Terminator::_nil();
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = factory()->recreate(stolen); }),
            kForeignCoordinator);
  EXPECT_EQ(attacker.coordinator().register_calls, 0);

  // The victim's own context still names its transaction.
  CosTransactions::Control_var same = factory()->recreate(victims.in());
  EXPECT_TRUE(same->_is_equivalent(victim.in()));

  CosTransactions::Terminator_var term = victim->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), "ok");
  EXPECT_EQ(log().calls(), std::vector<std::string>{"victim.commit_one_phase"});
  // One event for the burst of refusals; the metric counts them all.
  std::vector<int> ids = work_events();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 216), 1);
  EXPECT_EQ(metric("ots_vesk_imports_refused_total"), "4");
}

// An attacker imports a foreign otid before the real superior's request
// arrives: the real import gets a subordinate of its own, registered with
// the real superior, which commits it; the attacker holds only what it made.
TEST_F(HostileClients, WhoImportsAnOtidFirstCannotCaptureTheRealImport) {
  start({});
  ForeignSuperior& real = superior("shared-otid");
  ForeignSuperior& squatter = superior("shared-otid");  // same otid, its own coordinator
  ASSERT_EQ(real.context().current.otid.tid.length(), squatter.context().current.otid.tid.length());

  CosTransactions::Control_var squatted = factory()->recreate(squatter.context());
  CosTransactions::Control_var imported = factory()->recreate(real.context());
  EXPECT_FALSE(imported->_is_equivalent(squatted.in()));
  EXPECT_EQ(squatter.coordinator().registrations, 1);
  EXPECT_EQ(real.coordinator().registrations, 1);
  // Each superior's further imports find its own subordinate again.
  CosTransactions::Control_var again = factory()->recreate(real.context());
  EXPECT_TRUE(again->_is_equivalent(imported.in()));
  CosTransactions::Control_var squatted_again = factory()->recreate(squatter.context());
  EXPECT_TRUE(squatted_again->_is_equivalent(squatted.in()));
  EXPECT_EQ(real.coordinator().registrations, 1);

  // The server's work joins the real transaction; the real superior
  // commits it through its interposed resource.
  CosTransactions::Coordinator_var sub = imported->get_coordinator();
  CosTransactions::Resource_var work = resource("work");
  CosTransactions::RecoveryCoordinator_var rc = sub->register_resource(work.in());
  CosTransactions::Resource_var interposed = real.coordinator().resource();
  EXPECT_EQ(outcome([&] { interposed->commit_one_phase(); }), "ok");
  EXPECT_EQ(log().calls(), std::vector<std::string>{"work.commit_one_phase"});
  // The squatter's subordinate is still its own, and only its own.
  CosTransactions::Coordinator_var squatted_coord = squatted->get_coordinator();
  EXPECT_EQ(squatted_coord->get_status(), CosTransactions::StatusActive);
  CosTransactions::Resource_var squatters = squatter.coordinator().resource();
  squatters->rollback();
  EXPECT_TRUE(eventually([&] { return squatted->_non_existent(); }));
}

// Five imports of one otid behind a superior that never answers its
// register_resource: one call reaches it, and all five end together, within
// one call time-out of the first, with the same answer.
TEST_F(HostileClients, ImportsBehindASilentSuperiorShareOneCallTimeout) {
  start({});
  ForeignSuperior& silent = superior("silent");
  silent.coordinator().registration = Registration::Hang;
  CosTransactions::TransactionFactory_var f =
      CosTransactions::TransactionFactory::_duplicate(factory());
  const CosTransactions::PropagationContext ctx = silent.context();
  const auto begun = Clock::now();
  std::vector<std::future<std::string>> imports;
  for (int i = 0; i < 5; ++i) {
    imports.push_back(std::async(std::launch::async, [f, ctx] {
      return outcome([&] { CosTransactions::Control_var c = f->recreate(ctx); });
    }));
  }
  for (auto& i : imports) {
    ASSERT_EQ(i.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(i.get(), "TRANSACTION_UNAVAILABLE 0x0 COMPLETED_NO");
  }
  // The last of them within one call time-out and a generous margin, where
  // one after the other would take five.
  EXPECT_LT(Clock::now() - begun, 3 * kCallTimeout);
  EXPECT_EQ(silent.coordinator().register_calls, 1);
}

// Live transactions: the create past the limit is refused, the service
// serves the transactions it has, and memory stays within what the limit
// costs; one that ends makes room.
TEST_F(HostileClients, LiveTransactionsStopAtTheirLimit) {
  constexpr int kLimit = 5000;
  constexpr int kRefused = 5000;
  start({"max_transactions=" + std::to_string(kLimit)});
  const pid_t daemon = server().process().pid();
  const long before = resident_kib(daemon);
  std::vector<CosTransactions::Control_var> live;
  for (int i = 0; i < kLimit; ++i) live.emplace_back(factory()->create(0));
  const long at_limit = resident_kib(daemon);
  const auto burst_began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) {
    ASSERT_EQ(outcome([&] { CosTransactions::Control_var c = factory()->create(0); }),
              kTooManyTransactions);
  }
  ForeignSuperior& foreign = superior("one-too-many");
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = factory()->recreate(foreign.context()); }),
            kTooManyTransactions);
  EXPECT_EQ(foreign.coordinator().register_calls, 0);
  const long after = resident_kib(daemon);
  std::printf("daemon resident memory: %ld KiB at start, %ld KiB with %d live transactions, "
              "%ld KiB after %d refused\n",
              before, at_limit, kLimit, after, kRefused);
  if (!kSanitized) {
    // A live transaction costs about a kilobyte: ten leave ample room for
    // omniORB's own buffers. Refused ones leave nothing behind.
    EXPECT_LT(at_limit - before, kLimit * 10);
    EXPECT_LT(after - at_limit, 2048);
  }

  // The transactions it holds still work, and an ended one makes room.
  CosTransactions::Coordinator_var coord = live.front()->get_coordinator();
  CosTransactions::Resource_var r = resource("first");
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  CosTransactions::Terminator_var term = live.front()->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), "ok");
  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = factory()->create(0); }), "ok");
  EXPECT_EQ(metric("ots_vesk_limit_refusals_total{limit=\"max_transactions\"}"),
            std::to_string(kRefused + 1));
  std::vector<int> ids = work_events();
  // One event per second of the burst at most (a slow machine's burst
  // lasts several seconds), and at least the first.
  const long burst_seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                       burst_began)
          .count());
  const long events_215 = std::count(ids.begin(), ids.end(), 215);
  EXPECT_GE(events_215, 1);
  EXPECT_LE(events_215, 1 + burst_seconds) << "one event per second of the burst";
  // Every live one is rolled back at the end, within the shut-down's bound.
  EXPECT_EQ(server().stop(SIGTERM), 0);
}

// Synchronizations of one transaction and the time-out a create may ask.
TEST_F(HostileClients, SynchronizationsAndTimeoutsStopAtTheirLimits) {
  start({"max_synchronizations=20", "max_transaction_timeout=60"});
  CosTransactions::Control_var control = factory()->create(30);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  for (int i = 0; i < 20; ++i) {
    CosTransactions::Synchronization_var s = synchronization("s" + std::to_string(i));
    coord->register_synchronization(s.in());
  }
  CosTransactions::Synchronization_var extra = synchronization("extra");
  EXPECT_EQ(outcome([&] { coord->register_synchronization(extra.in()); }),
            kTooManySynchronizations);
  // The refusal leaves the transaction as it was: it commits with its 20.
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), "ok");
  const std::vector<std::string> calls = log().calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) {
                            return c.find(".after_completion(StatusCommitted)") != std::string::npos;
                          }),
            20);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("extra.", 0) == 0; }),
            0);

  EXPECT_EQ(outcome([&] { CosTransactions::Control_var c = factory()->create(61); }),
            kTimeoutTooLong);
  // "No time-out" is the longest allowed; the limit itself is allowed.
  for (CORBA::ULong asked : {0u, 60u}) {
    CosTransactions::Control_var c = factory()->create(asked);
    CosTransactions::Coordinator_var cc = c->get_coordinator();
    CosTransactions::PropagationContext_var ctx = cc->get_txcontext();
    EXPECT_EQ(ctx->timeout, 60u) << asked;
    CosTransactions::Terminator_var t = c->get_terminator();
    t->rollback();
  }
  EXPECT_EQ(metric("ots_vesk_limit_refusals_total{limit=\"max_synchronizations\"}"), "1");
  EXPECT_EQ(metric("ots_vesk_limit_refusals_total{limit=\"max_transaction_timeout\"}"), "1");
}

// Participants that never answer at shut-down: the daemon tells what it can
// within one overall deadline, leaves the rest (an event says so) and exits
// with 0, where calling each of them in turn would take one call time-out
// apiece.
TEST_F(HostileClients, ShutDownEndsByItsDeadlineWhateverTheParticipantsDo) {
  constexpr milliseconds kDeadline{2500};
  start({"shutdown_timeout=" + std::to_string(kDeadline.count())});
  std::shared_ptr<Gate> gate = release;
  for (int t = 0; t < 3; ++t) {
    CosTransactions::Control_var control = factory()->create(0);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    for (int i = 0; i < 20; ++i) {
      TestSynchronization* servant = nullptr;
      CosTransactions::Synchronization_var s =
          synchronization("t" + std::to_string(t) + ".s" + std::to_string(i), &servant);
      servant->after_action = [gate] { gate->wait(seconds(20)); };
      coord->register_synchronization(s.in());
    }
  }
  const auto signalled = Clock::now();
  EXPECT_EQ(server().stop(SIGTERM, seconds(20)), 0);
  const auto took = Clock::now() - signalled;
  std::printf("shut-down took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
  // The deadline and the time for the ORB to end after it; 60 silent
  // synchronizations called in turn would take a minute.
  EXPECT_LT(took, kDeadline + seconds(3));
  EXPECT_GE(took, kDeadline - milliseconds(200));
  std::vector<int> ids = server().events().ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 217), 3) << "one per transaction left";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 203), 1);
}

}  // namespace
