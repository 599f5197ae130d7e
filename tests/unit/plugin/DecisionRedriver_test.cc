// The re-driver finishing a decision that is its last resource's outcome:
// it asks the last resource (in the test's ORB) until it answers committed
// or rolled back, ignoring exceptions and statuses that say nothing, and
// only then tells the prepared participant that outcome; a commit is
// recorded before the last resource may forget its outcome.
#include "plugin/DecisionRedriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/CallLog.h"
#include "tests/support/Eventually.h"
#include "tests/support/Participants.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;
using Answer = TestLastResource::Answer;

struct Case {
  const char* name;
  std::vector<Answer> answers;      // what outcome() says first, in turn
  CosTransactions::Status settled;  // and then
  int refused_records;              // decisions to commit not written before one is
  Calls calls;
};

const Case kCases[] = {
    {"SaysCommitted", {}, CosTransactions::StatusCommitted, 0,
     {"L.outcome", "log.commit(1)", "L.forget_outcome", "P.commit", "ended"}},
    {"SaysRolledBack", {}, CosTransactions::StatusRolledBack, 0,
     {"L.outcome", "P.rollback", "ended", "L.forget_outcome"}},
    // Its server down, then up without its objects yet, then still
    // committing: none of it is an outcome.
    {"RaisesThenSaysCommitted",
     {Fault::CommFailure, Fault::ObjectNotExist, CosTransactions::StatusUnknown},
     CosTransactions::StatusCommitted, 0,
     {"L.outcome", "L.outcome", "L.outcome", "L.outcome", "log.commit(1)", "L.forget_outcome",
      "P.commit", "ended"}},
    {"RaisesThenSaysRolledBack", {Fault::ObjectNotExist, CosTransactions::StatusActive},
     CosTransactions::StatusRolledBack, 0,
     {"L.outcome", "L.outcome", "L.outcome", "P.rollback", "ended", "L.forget_outcome"}},
    {"NoTransactionIsARollback", {}, CosTransactions::StatusNoTransaction, 0,
     {"L.outcome", "P.rollback", "ended", "L.forget_outcome"}},
    // The decision to commit could not be written: the last resource keeps
    // its outcome and is asked again.
    {"DecisionNotWrittenAsksAgain", {}, CosTransactions::StatusCommitted, 1,
     {"L.outcome", "log.commit(1) refused", "L.outcome", "log.commit(1)", "L.forget_outcome",
      "P.commit", "ended"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LastOutcome : public ::testing::TestWithParam<Case> {
 protected:
  TestOrb orb;
  CallLog log;
};

TEST_P(LastOutcome, DecidesTheParticipantsOnlyOnAnAnswer) {
  const Case& c = GetParam();
  PortableServer::Servant_var<TestLastResource> last = new TestLastResource(log, "L");
  last->answer(c.answers, c.settled);
  PortableServer::Servant_var<TestResource> participant = new TestResource(log, "P");
  CORBA::Object_var l = orb.activate(last.in());
  CORBA::Object_var p = orb.activate(participant.in());
  CORBA::String_var l_text = orb.orb()->object_to_string(l.in());
  CORBA::String_var p_text = orb.orb()->object_to_string(p.in());

  std::atomic<bool> ended{false};
  std::atomic<int> refusals{c.refused_records};
  ZV_OTS_Vesk_DecisionRedriver::Hooks hooks;
  hooks.reach.resolve = [&](const std::string& text) { return orb.resolve(text); };
  hooks.reach.bound_calls = [](CORBA::Object_ptr) {};
  hooks.reach.report = [](const std::string&, bool) {};
  hooks.ended = [&](const std::string& key) {
    EXPECT_EQ(key, "k");
    log.add("ended");
    ended = true;
  };
  hooks.last_committed = [&](const std::string&, const std::vector<std::string>& participants) {
    const bool refuse = refusals.fetch_sub(1) > 0;
    log.add("log.commit(" + std::to_string(participants.size()) + ")" +
            (refuse ? " refused" : ""));
    return !refuse;
  };
  ZV_OTS_Vesk_DecisionRedriver::Decision d;
  d.key = "k";
  d.participants = {p_text.in()};
  d.last = l_text.in();
  ZV_OTS_Vesk_DecisionRedriver redriver({d}, hooks);
  redriver.start();
  // Each round is woken at once instead of after its pause.
  EXPECT_TRUE(eventually([&] {
    redriver.wake();
    return ended.load() && redriver.pending() == 0;
  }));
  redriver.stop();
  // forget_outcome after the end comes on the re-driver's thread, before
  // its round returns: stop() joined it.
  EXPECT_EQ(log.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, LastOutcome, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer that never says anything leaves the participant untold.
TEST_F(LastOutcome, AResourceThatNeverAnswersLeavesTheParticipantsUntold) {
  PortableServer::Servant_var<TestLastResource> last = new TestLastResource(log, "L");
  last->answer({}, CosTransactions::StatusUnknown);
  PortableServer::Servant_var<TestResource> participant = new TestResource(log, "P");
  CORBA::Object_var l = orb.activate(last.in());
  CORBA::Object_var p = orb.activate(participant.in());
  CORBA::String_var l_text = orb.orb()->object_to_string(l.in());
  CORBA::String_var p_text = orb.orb()->object_to_string(p.in());
  ZV_OTS_Vesk_DecisionRedriver::Hooks hooks;
  hooks.reach.resolve = [&](const std::string& text) { return orb.resolve(text); };
  hooks.reach.bound_calls = [](CORBA::Object_ptr) {};
  hooks.reach.report = [](const std::string&, bool) {};
  hooks.ended = [&](const std::string&) { log.add("ended"); };
  hooks.last_committed = [&](const std::string&, const std::vector<std::string>&) {
    log.add("log.commit");
    return true;
  };
  ZV_OTS_Vesk_DecisionRedriver::Decision d;
  d.key = "k";
  d.participants = {p_text.in()};
  d.last = l_text.in();
  ZV_OTS_Vesk_DecisionRedriver redriver({d}, hooks);
  redriver.start();
  // Three rounds at least, counted by the calls.
  EXPECT_TRUE(eventually([&] {
    redriver.wake();
    return log.calls().size() >= 3;
  }));
  redriver.stop();
  EXPECT_EQ(redriver.pending(), 1u);
  for (const std::string& call : log.calls()) EXPECT_EQ(call, "L.outcome");
}

}  // namespace
