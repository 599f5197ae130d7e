// Two-phase commit of a transaction with several resources, in the test's
// own ORB with the ORB's services faked: the votes, the decision recorded
// before any commit, the heuristics of the second phase, and the bound on
// resources.
#include "coordinator/TwoPhaseCommit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "coordinator/TransactionImpl.h"
#include "service/DecisionRecorder.h"
#include "tests/support/InProcessFixture.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Calls = std::vector<std::string>;

constexpr const char* kCommitFailed = "TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES";

// A recorder that writes into the participants' call log ("log.commit(N)",
// "log.end", "log.deliver_later(N)", and with `points` the crash points
// passed: "at.NAME"), or refuses, as a fenced log does.
class FakeRecorder : public ZV_OTS_Vesk_DecisionRecorder {
 public:
  explicit FakeRecorder(CallLog& log) : m_log(log) {}
  Recorded record_commit(const CosTransactions::otid_t&,
                         const std::vector<std::string>& participants) override {
    m_log.add("log.commit(" + std::to_string(participants.size()) + ")" +
              (refuse ? " refused" : in_doubt ? " in doubt" : ""));
    return refuse ? Recorded::kNotWritten : in_doubt ? Recorded::kInDoubt : Recorded::kDurable;
  }
  Recorded record_prepared(const CosTransactions::otid_t&, const std::string&, const std::string&,
                           const std::vector<std::string>& participants) override {
    m_log.add("log.prepared(" + std::to_string(participants.size()) + ")" +
              (refuse ? " refused" : in_doubt ? " in doubt" : ""));
    return refuse ? Recorded::kNotWritten : in_doubt ? Recorded::kInDoubt : Recorded::kDurable;
  }
  Recorded record_last(const CosTransactions::otid_t&, const std::string&,
                       const std::vector<std::string>& participants) override {
    m_log.add("log.last(" + std::to_string(participants.size()) + ")" +
              (refuse ? " refused" : in_doubt ? " in doubt" : ""));
    return refuse ? Recorded::kNotWritten : in_doubt ? Recorded::kInDoubt : Recorded::kDurable;
  }
  void ask_last_later(const CosTransactions::otid_t&, const std::string&,
                      const std::vector<std::string>& participants) override {
    m_log.add("log.ask_last_later(" + std::to_string(participants.size()) + ")");
  }
  void record_end(const CosTransactions::otid_t&) override { m_log.add("log.end"); }
  // With `heuristics`: "log.heuristic(NAME)" (" refused" when it refuses
  // them) and "log.unreached(N)".
  bool record_heuristic(const CosTransactions::otid_t&, const std::string&,
                        const char* name) override {
    if (heuristics) m_log.add(std::string("log.heuristic(") + name + ")" + (refuse_heuristics ? " refused" : ""));
    return !refuse_heuristics;
  }
  void record_unreached(const CosTransactions::otid_t&, std::size_t unreached) override {
    if (heuristics) m_log.add("log.unreached(" + std::to_string(unreached) + ")");
  }
  bool heuristics = false;
  bool refuse_heuristics = false;
  void deliver_later(const CosTransactions::otid_t&,
                     const std::vector<std::string>& participants) override {
    m_log.add("log.deliver_later(" + std::to_string(participants.size()) + ")");
  }
  void crash_point(const char* name) override {
    if (points) m_log.add(std::string("at.") + name);
  }
  bool refuse = false;
  bool in_doubt = false;
  bool points = false;

 private:
  CallLog& m_log;
};

// The calls in the order of a completion that called the resources one
// after another: it calls them at once, each phase's calls on several
// threads. The completion's own steps stay where they came.
Calls serial(CallLog& log) {
  return log.calls_in_serial_order([](const std::string& call) {
    return call.rfind("s.", 0) == 0 || call.rfind("at.before_", 0) == 0 ||
           (call.rfind("log.", 0) == 0 && call.rfind("log.heuristic", 0) != 0);
  }, [](const std::string& call) {
    // The prepares, then the second phase (commit or rollback, and forget).
    return call.find(".prepare") != std::string::npos ? 0 : 1;
  });
}

class TwoPhaseCommit : public InProcessFixture {
 protected:
  TwoPhaseCommit() {
    services.two_phase = true;
    services.recorder = &recorder;
  }
  // A resource "rN" that votes `vote` and raises `on_commit` from commit
  // and `on_prepare` from prepare.
  CosTransactions::Resource_ptr voting(const std::string& name, CosTransactions::Vote vote,
                                       Fault on_commit = Fault::None,
                                       Fault on_prepare = Fault::None,
                                       TestResource** servant = nullptr) {
    PortableServer::Servant_var<TestResource> r = new TestResource(log, name);
    if (servant) *servant = r.in();
    r->vote = vote;
    r->on_commit = on_commit;
    r->on_prepare = on_prepare;
    CORBA::Object_var obj = orb.activate(r.in());
    return CosTransactions::Resource::_narrow(obj.in());
  }
  FakeRecorder recorder{log};
};

struct Participant {
  CosTransactions::Vote vote;
  Fault on_commit;
  Fault on_prepare;
};
constexpr Participant kCommits{CosTransactions::VoteCommit, Fault::None, Fault::None};
constexpr Participant kReadOnly{CosTransactions::VoteReadOnly, Fault::None, Fault::None};
constexpr Participant kVotesRollback{CosTransactions::VoteRollback, Fault::None, Fault::None};

struct Case {
  const char* name;
  std::vector<Participant> resources;  // r1, r2, ...
  bool log_refuses;  // or, with kInDoubt below, fails half-way
  const char* outcome;  // of commit(true)
  Calls calls;          // after s.before_completion
};

const Case kCases[] = {
    {"TwoCommit", {kCommits, kCommits}, false, "ok",
     {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit", "log.end",
      "s.after_completion(StatusCommitted)"}},
    {"FourCommit", {kCommits, kCommits, kCommits, kCommits}, false, "ok",
     {"r1.prepare", "r2.prepare", "r3.prepare", "r4.prepare", "log.commit(4)", "r1.commit",
      "r2.commit", "r3.commit", "r4.commit", "log.end", "s.after_completion(StatusCommitted)"}},
    // One updating resource left: committed without a record.
    {"ReadOnlyDropsOut", {kReadOnly, kCommits}, false, "ok",
     {"r1.prepare", "r2.prepare", "r2.commit", "s.after_completion(StatusCommitted)"}},
    {"AllReadOnly", {kReadOnly, kReadOnly}, false, "ok",
     {"r1.prepare", "r2.prepare", "s.after_completion(StatusCommitted)"}},
    // Presumed abort: nothing recorded; the one that voted to roll back has
    // rolled back already.
    {"OneVotesRollback", {kCommits, kVotesRollback}, false, kCommitFailed,
     {"r1.prepare", "r2.prepare", "r1.rollback", "s.after_completion(StatusRolledBack)"}},
    // A failed prepare may have prepared: it is told to roll back too.
    {"PrepareFails", {kCommits, {CosTransactions::VoteCommit, Fault::None, Fault::CommFailure}},
     false, kCommitFailed,
     {"r1.prepare", "r2.prepare", "r1.rollback", "r2.rollback",
      "s.after_completion(StatusRolledBack)"}},
    {"DecisionNotDurable", {kCommits, kCommits}, true,
     "TRANSACTION_ROLLEDBACK 0x5a560a03 COMPLETED_YES",
     {"r1.prepare", "r2.prepare", "log.commit(2) refused", "r1.rollback", "r2.rollback",
      "s.after_completion(StatusRolledBack)"}},
    // A decision that may be on disk: nobody is told, the outcome is unknown.
    {"DecisionInDoubt", {kCommits, kCommits}, true, "HeuristicHazard",
     {"r1.prepare", "r2.prepare", "log.commit(2) in doubt", "s.after_completion(StatusUnknown)"}},
    {"SomeRollBackAfterTheDecision",
     {kCommits, {CosTransactions::VoteCommit, Fault::HeuristicRollback, Fault::None}}, false,
     "HeuristicMixed",
     {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit", "r2.forget",
      "log.end", "s.after_completion(StatusCommitted)"}},
    {"AnOutcomeUnknownAfterTheDecision",
     {kCommits, {CosTransactions::VoteCommit, Fault::HeuristicHazard, Fault::None}}, false,
     "HeuristicHazard",
     {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit", "r2.forget",
      "log.end", "s.after_completion(StatusUnknown)"}},
    // A commit that cannot reach its resource is sent again three times,
    // then handed to the recorder to go on with; the end waits for it.
    {"ACommitNotDeliveredIsHandedOn",
     {kCommits, {CosTransactions::VoteCommit, Fault::CommFailure, Fault::None}}, false,
     "HeuristicHazard",
     {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit", "r2.commit",
      "r2.commit", "r2.commit", "log.deliver_later(1)", "s.after_completion(StatusUnknown)"}},
    // An answer that does not say the resource has its outcome (its
    // objects not served yet after a restart, say): handed on at once, no
    // end, so that nobody asking later hears of a rollback.
    {"ACommitAnsweredWithoutAnOutcomeIsHandedOn",
     {kCommits, {CosTransactions::VoteCommit, Fault::ObjectNotExist, Fault::None}}, false,
     "HeuristicHazard",
     {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit",
      "log.deliver_later(1)", "s.after_completion(StatusUnknown)"}},
    // Every resource rolled back on its own after the decision: the
    // transaction rolled back, nobody committed.
    {"AllRollBackAfterTheDecision",
     {{CosTransactions::VoteCommit, Fault::HeuristicRollback, Fault::None},
      {CosTransactions::VoteCommit, Fault::HeuristicRollback, Fault::None}},
     false, kCommitFailed,
     {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r1.forget", "r2.commit",
      "r2.forget", "log.end", "s.after_completion(StatusRolledBack)"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Completion : public TwoPhaseCommit, public ::testing::WithParamInterface<Case> {};

TEST_P(Completion, CommitsAllOrNone) {
  const Case& c = GetParam();
  recorder.in_doubt = c.log_refuses && std::string(c.name) == "DecisionInDoubt";
  recorder.refuse = c.log_refuses && !recorder.in_doubt;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  for (std::size_t i = 0; i < c.resources.size(); ++i) {
    const Participant& p = c.resources[i];
    CosTransactions::Resource_var r =
        voting("r" + std::to_string(i + 1), p.vote, p.on_commit, p.on_prepare);
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  }
  CosTransactions::Synchronization_var s = synchronization("s");
  coord->register_synchronization(s.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), c.outcome);
  Calls expected{"s.before_completion"};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(serial(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Completion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A heuristic of the second phase is kept before its resource is told to
// forget it, and a resource whose heuristic could not be kept is not told;
// a decision some resource did not hear is noted as such, without its end.
TEST_F(TwoPhaseCommit, AHeuristicIsKeptBeforeItIsForgotten) {
  recorder.heuristics = true;
  const struct {
    const char* name;
    bool commit;
    Fault r2_commit;
    Fault r1_rollback;
    bool refuse;
    Calls calls;
  } cases[] = {
      {"KeptThenForgotten", true, Fault::HeuristicRollback, Fault::None, false,
       {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit",
        "log.heuristic(HeuristicRollback)", "r2.forget", "log.end"}},
      {"NotKeptNotForgotten", true, Fault::HeuristicMixed, Fault::None, true,
       {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit",
        "log.heuristic(HeuristicMixed) refused", "log.end"}},
      {"ARollbacksHeuristic", false, Fault::None, Fault::HeuristicCommit, false,
       {"r1.rollback", "log.heuristic(HeuristicCommit)", "r1.forget", "r2.rollback"}},
      {"ARollbacksHeuristicNotKept", false, Fault::None, Fault::HeuristicHazard, true,
       {"r1.rollback", "log.heuristic(HeuristicHazard) refused", "r2.rollback"}},
      // Sent again three times, then handed to the background re-drive.
      {"ADecisionNotHeard", true, Fault::CommFailure, Fault::None, false,
       {"r1.prepare", "r2.prepare", "log.commit(2)", "r1.commit", "r2.commit", "r2.commit",
        "r2.commit", "r2.commit", "log.deliver_later(1)", "log.unreached(1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    recorder.refuse_heuristics = c.refuse;
    CosTransactions::Control_var control = make();
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    TestResource* s1 = nullptr;
    CosTransactions::Resource_var r1 =
        voting("r1", CosTransactions::VoteCommit, Fault::None, Fault::None, &s1);
    s1->on_rollback = c.r1_rollback;
    CosTransactions::Resource_var r2 = voting("r2", CosTransactions::VoteCommit, c.r2_commit);
    CosTransactions::RecoveryCoordinator_var rc1 = coord->register_resource(r1.in());
    CosTransactions::RecoveryCoordinator_var rc2 = coord->register_resource(r2.in());
    CosTransactions::Terminator_var term = control->get_terminator();
    outcome([&] { c.commit ? term->commit(false) : term->rollback(); });
    EXPECT_EQ(serial(log), c.calls);
  }
}

// The points where a test may make the process die lie where their names
// say, among the calls (each "after" point on the thread of its call).
TEST_F(TwoPhaseCommit, CrashPointsLieWhereTheirNamesSay) {
  recorder.points = true;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  for (const char* name : {"r1", "r2"}) {
    CosTransactions::Resource_var r = voting(name, CosTransactions::VoteCommit);
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  }
  control->get_terminator()->commit(true);
  EXPECT_EQ(serial(log),
            (Calls{"at.before_prepare", "r1.prepare", "at.after_prepare", "r2.prepare",
                   "at.after_prepare", "at.before_decision", "log.commit(2)", "r1.commit",
                   "at.after_commit", "r2.commit", "at.after_commit", "at.before_end_record",
                   "log.end"}));
}

TEST_F(TwoPhaseCommit, RollbackRollsEveryResourceBackAndRecordsNothing) {
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  for (const char* name : {"r1", "r2", "r3"}) {
    CosTransactions::Resource_var r = voting(name, CosTransactions::VoteCommit);
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  }
  CosTransactions::Terminator_var term = control->get_terminator();
  term->rollback();
  EXPECT_EQ(serial(log), (Calls{"r1.rollback", "r2.rollback", "r3.rollback"}));
}

// Past max_resources a registration is refused and the transaction can no
// longer commit: the one refused never sees the others commit without it.
TEST_F(TwoPhaseCommit, ARefusedResourceMakesTheTransactionRollBack) {
  services.max_resources_value = 2;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var r1 = voting("r1", CosTransactions::VoteCommit);
  CosTransactions::Resource_var r2 = voting("r2", CosTransactions::VoteCommit);
  CosTransactions::Resource_var r3 = voting("r3", CosTransactions::VoteCommit);
  CosTransactions::RecoveryCoordinator_var rc1 = coord->register_resource(r1.in());
  CosTransactions::RecoveryCoordinator_var rc2 = coord->register_resource(r2.in());
  EXPECT_EQ(outcome([&] { coord->register_resource(r3.in()); }),
            "IMP_LIMIT 0x5a560a03 COMPLETED_NO");
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusMarkedRollback);
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), kCommitFailed);
  EXPECT_EQ(serial(log), (Calls{"r1.rollback", "r2.rollback"}));
}

// A resource that asks its recovery coordinator learns where the
// transaction stands once the first phase has begun; before, that it
// cannot have prepared.
TEST_F(TwoPhaseCommit, ReplayCompletionTellsWhereTheTransactionStands) {
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  TestResource* servant = nullptr;
  CosTransactions::Resource_var r1 =
      voting("r1", CosTransactions::VoteCommit, Fault::None, Fault::None, &servant);
  CosTransactions::Resource_var r2 = voting("r2", CosTransactions::VoteCommit);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r1.in());
  CosTransactions::RecoveryCoordinator_var rc2 = coord->register_resource(r2.in());
  EXPECT_THROW(rc->replay_completion(r1.in()), CosTransactions::NotPrepared);
  std::vector<CosTransactions::Status> seen;
  servant->hook = [&](const std::string& op) {
    if (op == "prepare" || op == "commit") seen.push_back(rc->replay_completion(r1.in()));
  };
  control->get_terminator()->commit(true);
  EXPECT_EQ(seen, (std::vector<CosTransactions::Status>{CosTransactions::StatusPreparing,
                                                        CosTransactions::StatusCommitting}));
}

// With the mode off a second resource is refused as always.
TEST_F(TwoPhaseCommit, WithTheModeOffASecondResourceIsRefused) {
  services.two_phase = false;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var r1 = voting("r1", CosTransactions::VoteCommit);
  CosTransactions::Resource_var r2 = voting("r2", CosTransactions::VoteCommit);
  CosTransactions::RecoveryCoordinator_var rc1 = coord->register_resource(r1.in());
  EXPECT_EQ(outcome([&] { coord->register_resource(r2.in()); }),
            "IMP_LIMIT 0x5a560a00 COMPLETED_NO");
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusActive);
}

}  // namespace

namespace {

// A subordinate with several resources prepares them for real before it
// votes, and records its vote first; its superior decides, and the record
// ends once the prepared resources have the outcome.
struct SubordinateCase {
  const char* name;
  std::vector<Participant> resources;
  enum Record { kWritten, kRefused, kInDoubt } record;
  bool superior_commits;
  CosTransactions::Vote vote;
  Calls calls;  // after s.before_completion, the superior's decision included
};

const SubordinateCase kSubordinateCases[] = {
    {"VotesCommitThenCommits", {kCommits, kCommits}, SubordinateCase::kWritten, true,
     CosTransactions::VoteCommit,
     {"r1.prepare", "r2.prepare", "log.prepared(2)", "r1.commit", "r2.commit", "log.end",
      "s.after_completion(StatusCommitted)"}},
    {"VotesCommitThenRollsBack", {kCommits, kCommits}, SubordinateCase::kWritten, false,
     CosTransactions::VoteCommit,
     {"r1.prepare", "r2.prepare", "log.prepared(2)", "r1.rollback", "r2.rollback", "log.end",
      "s.after_completion(StatusRolledBack)"}},
    {"OneUpdaterLeft", {kReadOnly, kCommits}, SubordinateCase::kWritten, true,
     CosTransactions::VoteCommit,
     {"r1.prepare", "r2.prepare", "log.prepared(1)", "r2.commit", "log.end",
      "s.after_completion(StatusCommitted)"}},
    // A single resource prepares too: the vote must survive the process.
    {"OneResourcePreparesToo", {kCommits}, SubordinateCase::kWritten, true,
     CosTransactions::VoteCommit,
     {"r1.prepare", "log.prepared(1)", "r1.commit", "log.end",
      "s.after_completion(StatusCommitted)"}},
    {"VotesReadOnly", {kReadOnly, kReadOnly}, SubordinateCase::kWritten, true,
     CosTransactions::VoteReadOnly,
     {"r1.prepare", "r2.prepare", "s.after_completion(StatusCommitted)"}},
    {"VotesRollback", {kCommits, kVotesRollback}, SubordinateCase::kWritten, true,
     CosTransactions::VoteRollback,
     {"r1.prepare", "r2.prepare", "r1.rollback", "s.after_completion(StatusRolledBack)"}},
    // No commit vote without its record: the prepared resources roll back.
    {"VoteNotRecorded", {kCommits, kCommits}, SubordinateCase::kRefused, true,
     CosTransactions::VoteRollback,
     {"r1.prepare", "r2.prepare", "log.prepared(2) refused", "r1.rollback", "r2.rollback",
      "s.after_completion(StatusRolledBack)"}},
    {"VoteRecordInDoubt", {kCommits, kCommits}, SubordinateCase::kInDoubt, true,
     CosTransactions::VoteRollback,
     {"r1.prepare", "r2.prepare", "log.prepared(2) in doubt", "r1.rollback", "r2.rollback",
      "s.after_completion(StatusRolledBack)"}},
};

void PrintTo(const SubordinateCase& c, std::ostream* os) { *os << c.name; }

class Subordinate : public TwoPhaseCommit, public ::testing::WithParamInterface<SubordinateCase> {};

TEST_P(Subordinate, PreparesItsResourcesBeforeItVotes) {
  const SubordinateCase& c = GetParam();
  recorder.refuse = c.record == SubordinateCase::kRefused;
  recorder.in_doubt = c.record == SubordinateCase::kInDoubt;
  ZV_OTS_Vesk_TransactionImpl* tx = nullptr;
  CosTransactions::Control_var control = make(0, true, nullptr, &tx);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  for (std::size_t i = 0; i < c.resources.size(); ++i) {
    CosTransactions::Resource_var r = voting("r" + std::to_string(i + 1), c.resources[i].vote);
    CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  }
  CosTransactions::Synchronization_var s = synchronization("s");
  coord->register_synchronization(s.in());
  EXPECT_EQ(tx->prepare_subordinate(CORBA::Object::_nil(), CORBA::Object::_nil()), c.vote);
  if (c.vote == CosTransactions::VoteCommit) {
    EXPECT_EQ(coord->get_status(), CosTransactions::StatusPrepared);
    if (c.superior_commits) {
      bool hazard = false;
      EXPECT_EQ(tx->commit_prepared(hazard), CosTransactions::StatusCommitted);
      EXPECT_FALSE(hazard);
    } else {
      tx->rollback();
    }
  }
  Calls expected{"s.before_completion"};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(serial(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Subordinate, ::testing::ValuesIn(kSubordinateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A transaction with a resource that cannot prepare, "L", registered
// first (the place it takes among the registrations makes no difference):
// the others prepare, the decision is recorded as L's outcome, L commits in
// one phase, and what it answers decides the others.
struct LastCase {
  const char* name;
  std::vector<Participant> others;  // r1, r2, ...
  Fault on_last_commit;
  bool log_refuses;
  const char* outcome;  // of commit(true)
  Calls calls;          // after s.before_completion
};

const LastCase kLastCases[] = {
    {"LastCommits", {kCommits, kCommits}, Fault::None, false, "ok",
     {"r1.prepare", "r2.prepare", "log.last(2)", "L.commit_one_phase", "log.commit(2)", "r1.commit",
      "r2.commit", "log.end", "L.forget_outcome", "s.after_completion(StatusCommitted)"}},
    {"LastRaisesRolledBack", {kCommits, kCommits}, Fault::TransactionRolledBack, false,
     kCommitFailed,
     {"r1.prepare", "r2.prepare", "log.last(2)", "L.commit_one_phase", "r1.rollback",
      "r2.rollback", "log.end", "L.forget_outcome", "s.after_completion(StatusRolledBack)"}},
    // No answer: nobody else is told anything; L is asked later.
    {"LastCommFailure", {kCommits, kCommits}, Fault::CommFailure, false, "HeuristicHazard",
     {"r1.prepare", "r2.prepare", "log.last(2)", "L.commit_one_phase", "log.ask_last_later(2)",
      "s.after_completion(StatusUnknown)"}},
    {"LastObjectNotExist", {kCommits}, Fault::ObjectNotExist, false, "HeuristicHazard",
     {"r1.prepare", "log.last(1)", "L.commit_one_phase", "log.ask_last_later(1)",
      "s.after_completion(StatusUnknown)"}},
    {"LastHeuristicHazard", {kCommits}, Fault::HeuristicHazard, false, "HeuristicHazard",
     {"r1.prepare", "log.last(1)", "L.commit_one_phase", "log.ask_last_later(1)",
      "s.after_completion(StatusUnknown)"}},
    // L never hears of a commit.
    {"AnotherVotesRollback", {kCommits, kVotesRollback}, Fault::None, false, kCommitFailed,
     {"r1.prepare", "r2.prepare", "L.rollback", "r1.rollback",
      "s.after_completion(StatusRolledBack)"}},
    {"AnotherPrepareFails", {kCommits, {CosTransactions::VoteCommit, Fault::None, Fault::CommFailure}},
     Fault::None, false, kCommitFailed,
     {"r1.prepare", "r2.prepare", "L.rollback", "r1.rollback", "r2.rollback",
      "s.after_completion(StatusRolledBack)"}},
    // Nobody else can disagree: L alone decides, nothing recorded.
    {"AllOthersReadOnly", {kReadOnly, kReadOnly}, Fault::None, false, "ok",
     {"r1.prepare", "r2.prepare", "L.commit_one_phase", "L.forget_outcome",
      "s.after_completion(StatusCommitted)"}},
    {"AllOthersReadOnlyLastRollsBack", {kReadOnly}, Fault::TransactionRolledBack, false,
     kCommitFailed,
     {"r1.prepare", "L.commit_one_phase", "s.after_completion(StatusRolledBack)"}},
    {"LastAlone", {}, Fault::None, false, "ok",
     {"L.commit_one_phase", "L.forget_outcome", "s.after_completion(StatusCommitted)"}},
    // The record that L decides cannot be written: L is never told to commit.
    {"LastRecordNotWritten", {kCommits}, Fault::None, true,
     "TRANSACTION_ROLLEDBACK 0x5a560a03 COMPLETED_YES",
     {"r1.prepare", "log.last(1) refused", "L.rollback", "r1.rollback",
      "s.after_completion(StatusRolledBack)"}},
};

void PrintTo(const LastCase& c, std::ostream* os) { *os << c.name; }

class LastResource : public TwoPhaseCommit, public ::testing::WithParamInterface<LastCase> {
 protected:
  CosTransactions::Resource_ptr last(Fault on_commit_one_phase,
                                     TestLastResource** servant = nullptr) {
    PortableServer::Servant_var<TestLastResource> r = new TestLastResource(log, "L");
    r->on_commit_one_phase = on_commit_one_phase;
    if (servant) *servant = r.in();
    CORBA::Object_var obj = orb.activate(r.in());
    return CosTransactions::Resource::_narrow(obj.in());
  }
};

TEST_P(LastResource, IsCommittedLastAndDecides) {
  const LastCase& c = GetParam();
  recorder.refuse = c.log_refuses;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var l = last(c.on_last_commit);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(l.in());
  for (std::size_t i = 0; i < c.others.size(); ++i) {
    const Participant& p = c.others[i];
    CosTransactions::Resource_var r =
        voting("r" + std::to_string(i + 1), p.vote, p.on_commit, p.on_prepare);
    rc = coord->register_resource(r.in());
  }
  CosTransactions::Synchronization_var s = synchronization("s");
  coord->register_synchronization(s.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), c.outcome);
  Calls expected{"s.before_completion"};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(serial(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LastResource, ::testing::ValuesIn(kLastCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One resource at most can be committed last: a second one is refused, and
// the transaction, which cannot commit without it, rolls back.
TEST_F(LastResource, ASecondOneIsRefusedAndTheTransactionRollsBack) {
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var l1 = last(Fault::None);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(l1.in());
  PortableServer::Servant_var<TestLastResource> second = new TestLastResource(log, "L2");
  CORBA::Object_var obj = orb.activate(second.in());
  CosTransactions::Resource_var l2 = CosTransactions::Resource::_narrow(obj.in());
  EXPECT_EQ(outcome([&] { rc = coord->register_resource(l2.in()); }),
            "IMP_LIMIT 0x5a560a04 COMPLETED_NO");
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusMarkedRollback);
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), kCommitFailed);
  EXPECT_EQ(log.calls(), (Calls{"L.rollback"}));
}

// Without two-phase commit it is a resource like any other: committed in
// one phase, never told to forget an outcome.
TEST_F(LastResource, WithTheModeOffItIsAnOrdinaryResource) {
  services.two_phase = false;
  CosTransactions::Control_var control = make();
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var l = last(Fault::None);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(l.in());
  CosTransactions::Resource_var r = voting("r1", CosTransactions::VoteCommit);
  EXPECT_EQ(outcome([&] { rc = coord->register_resource(r.in()); }),
            "IMP_LIMIT 0x5a560a00 COMPLETED_NO");
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), "ok");
  EXPECT_EQ(log.calls(), (Calls{"L.commit_one_phase"}));
}

// A subordinate asked to prepare cannot vote to commit for a resource that
// cannot prepare: it rolls back every resource and votes to roll back.
TEST_F(LastResource, ASubordinateAskedToPrepareRollsBackAndVotesRollback) {
  ZV_OTS_Vesk_TransactionImpl* tx = nullptr;
  CosTransactions::Control_var control = make(0, true, nullptr, &tx);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var r = voting("r1", CosTransactions::VoteCommit);
  CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
  CosTransactions::Resource_var l = last(Fault::None);
  rc = coord->register_resource(l.in());
  EXPECT_EQ(tx->prepare_subordinate(CORBA::Object::_nil(), CORBA::Object::_nil()),
            CosTransactions::VoteRollback);
  EXPECT_EQ(log.calls(), (Calls{"r1.rollback", "L.rollback"}));
}

}  // namespace
