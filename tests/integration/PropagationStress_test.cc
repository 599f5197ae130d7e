// Many client threads, each with a transaction of its own, calling the same
// server at once: every transaction's outcome reaches its own resource in
// the server. Run under ThreadSanitizer too (the daemon and the peer are
// then built with it, and report through their exit status).
#include <ZV_OTS_Current.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceClient.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;

TEST(PropagationStress, EveryTransactionReachesItsOwnResource) {
  ServerProcess service({}, false);
  ServiceClient client(&service, {"-ORBverifyObjectExistsAndType", "0",
                                  "-ORBmaxGIOPConnectionPerServer", "16"});
  PeerProcess peer(client.orb());
  CosTransactions::Current_var current = client.current();
  ZV_Test::Probe_var adapts = peer.peer()->get_probe("adapts");

  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  std::mutex mutex;
  std::set<std::string> expected;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "." + std::to_string(i);
        const bool commit = rng() % 2 == 0;
        try {
          current->begin();
          // The upcall sees this thread's transaction and no other.
          CORBA::String_var seen = adapts->current_transaction();
          CORBA::String_var mine = current->get_transaction_name();
          if (std::string(seen.in()) != mine.in()) throw std::runtime_error(name + ": wrong transaction");
          adapts->enlist(name.c_str());
          if (commit) {
            current->commit(true);
          } else {
            current->rollback();
          }
          std::lock_guard<std::mutex> lock(mutex);
          expected.insert(name + (commit ? ".r.commit_one_phase" : ".r.rollback"));
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(e.what());
        } catch (const CORBA::Exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(name + ": " + e._name());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  // The outcomes reach the peer's resources through the interposed
  // resources; every one has arrived once the calls match.
  std::vector<std::string> calls;
  eventually([&] {
    calls = peer.calls();
    return calls.size() >= expected.size();
  });
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), expected);
  EXPECT_EQ(calls.size(), expected.size());
  adapts = ZV_Test::Probe::_nil();
  EXPECT_EQ(peer.stop(), 0);
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
