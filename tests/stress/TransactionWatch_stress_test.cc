// The watch's counts under transactions from 8 threads at once (run under
// ThreadSanitizer in CI): at every point where all threads wait, the
// snapshot's live count is creations minus ends, its list holds exactly the
// transactions left live, each of them found by its name, and the ends add
// up over the outcomes; snapshots and metrics read meanwhile by another
// thread never see more ends than creations.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/Watch.h"
#include "tests/support/Eventually.h"
#include "tests/support/Participants.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
namespace W = ZV_OTS_Vesk_Watch;

// Main and the workers meet twice per round: at round_done the workers have finished their calls
// and stand still, so main can compare exact figures, and round_checked lets them go on. The
// reader thread takes no part in the barriers, so it sees counts in mid-change and checks only
// relations that must hold at every moment.
TEST(TransactionWatch, CountsStayRightUnderEightThreads) {
  TestOrb::Options o;
  o.init.overrides.emplace_back("plugins:ots_vesk:transaction_timeout_period", std::int64_t{10});
  TestOrb orb(o);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
  CallLog log;
  PortableServer::Servant_var<TestResource> res = new TestResource(log, "r");
  CORBA::Object_var res_obj = orb.activate(res.in());
  CosTransactions::Resource_var resource = CosTransactions::Resource::_narrow(res_obj.in());
  PortableServer::Servant_var<TestSynchronization> sync = new TestSynchronization(log, "s");
  CORBA::Object_var sync_obj = orb.activate(sync.in());
  CosTransactions::Synchronization_var synchronization =
      CosTransactions::Synchronization::_narrow(sync_obj.in());

  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  constexpr int kPerRound = 20;
  // Per thread: the transaction it leaves live across each quiescent point.
  std::vector<CosTransactions::Control_var> kept(kThreads);
  // Each thread writes only its own element, and main reads them only between the two barriers;
  // the barriers order these accesses, so no lock is needed.
  std::vector<std::string> kept_names(kThreads);
  std::atomic<std::uint64_t> commits{0}, rollbacks{0}, failures{0};
  // The extra one is main: 8 workers and main make 9 arrivals. The reader must not arrive, or a
  // round would open early.
  std::barrier round_done(kThreads + 1), round_checked(kThreads + 1);
  std::atomic<bool> stop_reader{false};
  std::atomic<int> reader_faults{0};

  // Snapshots while the threads work: never an end without its creation.
  std::thread reader([&] {
    while (!stop_reader.load()) {
      const std::optional<W::Snapshot> s = W::snapshot(orb.orb(), 50);
      if (!s || s->counters.ended() + s->counters.live != s->counters.created) ++reader_faults;
      const std::optional<W::Metrics> m = W::metrics(orb.orb());
      if (!m || m->counters.ended() + m->counters.live != m->counters.created ||
          m->lifetime_seconds.count != m->counters.ended()) {
        ++reader_faults;
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Nil only in round 0; in later rounds the transaction held across the last check ends
        // here, so each round after the first has 8 more rollbacks.
        if (!CORBA::is_nil(kept[t].in())) {
          CosTransactions::Terminator_var term = kept[t]->get_terminator();
          term->rollback();
          ++rollbacks;
        }
        for (int i = 0; i < kPerRound; ++i) {
          CosTransactions::Control_var c = factory->create(0);
          CosTransactions::Coordinator_var k = c->get_coordinator();
          CosTransactions::Terminator_var term = c->get_terminator();
          // Spreads the outcomes: thread 0 gives 7 commits, 7 rollbacks and 6 failures for i from
          // 0 to 19, thread 1 gives 6, 7 and 7. Over all eight threads this switch makes 53, 54
          // and 53 in a round, together 160.
          switch ((t + i) % 3) {
            case 0: {
              CosTransactions::RecoveryCoordinator_var rc = k->register_resource(resource.in());
              k->register_synchronization(synchronization.in());
              term->commit(false);
              ++commits;
              break;
            }
            case 1:
              term->rollback();
              ++rollbacks;
              break;
            default:
              // Marked rollback-only, the transaction cannot commit, so commit raises
              // TRANSACTION_ROLLEDBACK; the watch must count this as a failure and not as a
              // rollback call.
              k->rollback_only();
              try {
                term->commit(false);
              } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
              }
              ++failures;
          }
        }
        kept[t] = factory->create(0);
        CosTransactions::Coordinator_var k = kept[t]->get_coordinator();
        CORBA::String_var name = k->get_transaction_name();
        kept_names[t] = name.in();
        round_done.arrive_and_wait();
        round_checked.arrive_and_wait();
      }
      // Ends the transaction kept in the last round, which no further round would roll back;
      // without it the final live count would be 8.
      CosTransactions::Terminator_var term = kept[t]->get_terminator();
      term->rollback();
      ++rollbacks;
    });
  }

  for (int round = 0; round < kRounds; ++round) {
    round_done.arrive_and_wait();
    const W::Snapshot s = *W::snapshot(orb.orb(), 10000);
    const W::Counters& c = s.counters;
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(c.live, c.created - c.ended());
    EXPECT_EQ(c.live, static_cast<std::uint64_t>(kThreads));
    EXPECT_EQ(s.live.size(), c.live);
    std::set<std::string> listed;
    for (const W::LiveTransaction& l : s.live) listed.insert(l.otid);
    EXPECT_EQ(listed, std::set<std::string>(kept_names.begin(), kept_names.end()));
    for (const std::string& name : kept_names) {
      const std::optional<W::Lookup> found = W::find(orb.orb(), name);
      ASSERT_TRUE(found);
      EXPECT_TRUE(found->live) << name;
    }
    // Exact equality holds only because the workers are parked: each adds to its tally after the
    // call returns, so during the work the tallies may lag behind the watch.
    EXPECT_EQ(c.committed, commits.load());
    EXPECT_EQ(c.rolled_back_call, rollbacks.load());
    EXPECT_EQ(c.rolled_back_failure, failures.load());
    EXPECT_EQ(s.lifetime_seconds.count, c.ended());
    round_checked.arrive_and_wait();
  }
  for (std::thread& t : threads) t.join();
  stop_reader = true;
  reader.join();
  const W::Counters c = W::snapshot(orb.orb())->counters;
  EXPECT_EQ(c.live, 0u);
  // 8 threads times 12 rounds times 21 creations is 2016.
  EXPECT_EQ(c.created, static_cast<std::uint64_t>(kThreads * kRounds * (kPerRound + 1)));
  EXPECT_EQ(c.ended(), c.created);
  EXPECT_EQ(reader_faults.load(), 0);

  // Time-outs from several threads: every one ends as a time-out.
  std::vector<std::thread> timers;
  for (int t = 0; t < kThreads; ++t) {
    timers.emplace_back([&] {
      // No thread ends these; each reference is released at once, and the one-second time-out has
      // to roll the transaction back.
      for (int i = 0; i < 3; ++i) CosTransactions::Control_var ignored = factory->create(1);
    });
  }
  for (std::thread& t : timers) t.join();
  ASSERT_TRUE(eventually([&] { return W::snapshot(orb.orb())->counters.live == 0; }));
  const W::Counters after = W::snapshot(orb.orb())->counters;
  // 8 times 3 is 24; equality also shows that none of the earlier transactions, created with 0 for
  // no time-out, had timed out.
  EXPECT_EQ(after.rolled_back_timeout, static_cast<std::uint64_t>(kThreads * 3));
  EXPECT_EQ(after.ended(), after.created);
}

}  // namespace
