// Lifetime races of transactions under ThreadSanitizer: the time-out thread
// firing while other threads complete and deactivate the same transactions,
// and completions that outlive the per-ORB shut-down.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/support/Gate.h"
#include "tests/support/Participants.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TestOrb::Options with_tick(CORBA::Long period_ms) {
  TestOrb::Options o;
  o.init.overrides.emplace_back("plugins:ots_vesk:transaction_timeout_period",
                                static_cast<std::int64_t>(period_ms));
  return o;
}

// Every transaction times out (1 s on a 1 ms tick) while a thread commits
// or rolls it back at about the same moment; whoever comes first completes
// it, the other gets the documented answer, and nothing is used after it
// has gone.
TEST(TransactionLifetime, TimeoutRacesCompletion) {
  TestOrb orb(with_tick(1));
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
  // A participant makes each completion long enough for the other side to
  // arrive in the middle of it.
  CallLog log;
  PortableServer::Servant_var<TestSynchronization> sync = new TestSynchronization(log, "s");
  CORBA::Object_var sync_obj = orb.activate(sync.in());
  CosTransactions::Synchronization_var sync_ref =
      CosTransactions::Synchronization::_narrow(sync_obj.in());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 60;
  std::atomic<int> committed{0}, timed_out{0}, gone{0}, rolled_back{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Each transaction is completed at its own moment around its due
      // time, in the order of those moments.
      std::vector<std::pair<steady_clock::time_point, CosTransactions::Terminator_var>> txs;
      for (int i = 0; i < kPerThread; ++i) {
        CosTransactions::Control_var c = factory->create(1);
        CosTransactions::Coordinator_var coord = c->get_coordinator();
        coord->register_synchronization(sync_ref.in());
        txs.emplace_back(steady_clock::now() + milliseconds(980 + rng() % 200), c->get_terminator());
      }
      std::sort(txs.begin(), txs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [when, term] : txs) {
        std::this_thread::sleep_until(when);
        const bool commit = rng() % 2 == 0;
        try {
          if (commit) {
            term->commit(true);
            ++committed;
          } else {
            term->rollback();
            ++rolled_back;
          }
        } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
          ++timed_out;
        } catch (const CORBA::OBJECT_NOT_EXIST&) {
          ++gone;
        } catch (const CORBA::Exception&) {
          ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::printf("committed %d, rolled back %d, timed out %d, gone %d\n", committed.load(),
              rolled_back.load(), timed_out.load(), gone.load());
  EXPECT_EQ(committed + rolled_back + timed_out + gone, kThreads * kPerThread);
  EXPECT_EQ(other.load(), 0);
}

// Transactions created and completed while the ORB shuts down, and one
// whose commit is under way across the whole shut-down and finishes after
// the time-out manager is gone.
TEST(TransactionLifetime, CompletionsAcrossShutdown) {
  auto orb = std::make_unique<TestOrb>(with_tick(1));
  CosTransactions::TransactionFactory_var factory = published_factory(orb->orb());

  CallLog log;
  PortableServer::Servant_var<TestResource> slow = new TestResource(log, "slow");
  Gate release;
  slow->hook = [&](const std::string&) { release.wait(); };
  CORBA::Object_var slow_obj = orb->activate(slow.in());
  CosTransactions::Resource_var slow_ref = CosTransactions::Resource::_narrow(slow_obj.in());
  CosTransactions::Control_var held = factory->create(30);
  CosTransactions::Coordinator_var held_coord = held->get_coordinator();
  CosTransactions::RecoveryCoordinator_var rc = held_coord->register_resource(slow_ref.in());
  CosTransactions::Terminator_var held_term = held->get_terminator();
  std::thread held_commit([&] {
    try {
      held_term->commit(true);
    } catch (const CORBA::Exception&) {
    }
  });
  ASSERT_TRUE(log.wait_for("slow.commit_one_phase", std::chrono::seconds(20)));

  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      std::vector<CosTransactions::Terminator_var> open;
      for (int i = 0; !stop; ++i) {
        try {
          CosTransactions::Control_var c = factory->create(i % 3);
          CosTransactions::Terminator_var term = c->get_terminator();
          if (i % 2) {
            term->commit(false);
          } else {
            open.push_back(term._retn());
          }
        } catch (const CORBA::Exception&) {
        }
        if (open.size() > 20) {
          for (auto& term : open) {
            try {
              term->rollback();
            } catch (const CORBA::Exception&) {
            }
          }
          open.clear();
        }
      }
      for (auto& term : open) {
        try {
          term->commit(false);
        } catch (const CORBA::Exception&) {
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  // Without waiting: the held commit goes on after the ORB's shut-down.
  orb->orb()->shutdown(false);
  std::this_thread::sleep_for(milliseconds(50));
  stop = true;
  for (auto& th : churn) th.join();
  release.open();
  held_commit.join();
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"slow.commit_one_phase"}));
  orb.reset();
}

}  // namespace
