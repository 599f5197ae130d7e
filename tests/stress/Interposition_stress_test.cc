// Interposition races under ThreadSanitizer, in one process with two
// application ORBs (a superior service and a subordinate one): the
// superior's time-outs and completions, the subordinate's pings and the
// shut-down of the subordinate's ORB all meet.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::unique_ptr<TestOrb> service(const char* id) {
  TestOrb::Options o;
  o.id = id;
  o.init.overrides.emplace_back("plugins:ots_vesk:transaction_timeout_period", std::int64_t{1});
  return std::make_unique<TestOrb>(o);
}

TEST(InterpositionStress, TimeoutsPingsCompletionsAndShutdown) {
  auto superior_orb = service("superior");
  auto subordinate_orb = service("subordinate");
  CosTransactions::TransactionFactory_var superior = published_factory(superior_orb->orb());
  CosTransactions::TransactionFactory_var subordinate = published_factory(subordinate_orb->orb());

  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::atomic<int> imported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Superior transactions of 1 s, imported by the subordinate service,
      // whose pings then run every second too.
      std::vector<std::pair<steady_clock::time_point, CosTransactions::Terminator_var>> txs;
      for (int i = 0; i < kPerThread; ++i) {
        try {
          CosTransactions::Control_var c = superior->create(1);
          CosTransactions::Coordinator_var coord = c->get_coordinator();
          CosTransactions::PropagationContext_var ctx = coord->get_txcontext();
          CosTransactions::Control_var sub = subordinate->recreate(ctx.in());
          // Now and then a second import of the same transaction.
          if (rng() % 4 == 0) CosTransactions::Control_var again = subordinate->recreate(ctx.in());
          ++imported;
          txs.emplace_back(steady_clock::now() + milliseconds(900 + rng() % 250),
                           c->get_terminator());
        } catch (const CORBA::Exception&) {
        }
      }
      std::sort(txs.begin(), txs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [when, term] : txs) {
        std::this_thread::sleep_until(when);
        try {
          if (rng() % 2) {
            term->commit(true);
          } else {
            term->rollback();
          }
        } catch (const CORBA::Exception&) {
        }
      }
    });
  }
  // The subordinate's ORB goes while superior completions still arrive.
  std::this_thread::sleep_for(milliseconds(1050));
  subordinate_orb->orb()->shutdown(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(imported.load(), 0);
  subordinate = CosTransactions::TransactionFactory::_nil();
  superior = CosTransactions::TransactionFactory::_nil();
  subordinate_orb.reset();
  superior_orb.reset();
}

}  // namespace
