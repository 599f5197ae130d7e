// The watch of two-phase commit while transactions of two resources commit
// from six threads, some with a heuristic (run under ThreadSanitizer in
// CI): HTTP clients scrape /metrics, the page and /transactions and a
// thread reads the metrics and snapshots through plugin/Watch.h, all
// answered, none ever seeing a decision in doubt or more heuristics kept
// than reported; at the end the figures add up. The reader goes on while
// the ORB is destroyed, across the end of the decision log. (A file of its
// own: the two-phase ORB must be the first of its process.)
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/Watch.h"
#include "tests/support/NodeName.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpClient.h"
#include "tests/support/Participants.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
namespace W = ZV_OTS_Vesk_Watch;

TEST(TwoPhaseWatchStress, ScrapesWhileTwoPhaseCommitsRun) {
  TempDir dir;
  TestOrb::Options o;
  o.id = "two-phase-watch";
  o.init.overrides.emplace_back("plugins:ots_vesk:two_phase_commit", ZV_Config::Value(true));
  o.init.overrides.emplace_back("plugins:ots_vesk:log_directory",
                                ZV_Config::Value(dir.file("decisions")));
  o.init.overrides.emplace_back("plugins:ots_vesk:node_name", ZV_Config::Value(ZV_Test::unique_node_name("n")));
  o.init.overrides.emplace_back("plugins:ots_vesk:http_endpoint",
                                ZV_Config::Value(std::string("127.0.0.1:0")));
  TestOrb orb(o);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());
  const std::string address = W::http_address(orb.orb());
  ASSERT_NE(address, "");
  const HttpTarget target = HttpTarget::parse(address);

  CallLog log;
  std::vector<CosTransactions::Resource_var> resources;
  for (const char* name : {"a", "b", "h"}) {
    PortableServer::Servant_var<TestResource> r = new TestResource(log, name);
    if (std::string(name) == "h") r->on_commit = Fault::HeuristicMixed;
    CORBA::Object_var obj = orb.activate(r.in());
    resources.push_back(CosTransactions::Resource::_narrow(obj.in()));
  }

  constexpr int kThreads = 6;
  constexpr int kEach = 50;
  constexpr int kHeuristicEvery = 5;
  std::atomic<bool> done{false}, destroyed{false};
  std::atomic<int> faults{0}, scrapes{0}, reads{0}, wrong_outcomes{0};
  std::vector<std::thread> scrapers;
  for (int s = 0; s < 2; ++s) {
    scrapers.emplace_back([&] {
      while (!done.load()) {
        for (const char* path : {"/metrics", "/", "/transactions"}) {
          try {
            const HttpAnswer a = http_request(target, path);
            if (a.status != 200) ++faults;
            if (std::string(path) == "/metrics" &&
                a.body.find("\nots_vesk_transactions_in_doubt 0\n") == std::string::npos) {
              ++faults;
            }
            if (std::string(path) == "/transactions" &&
                nlohmann::json::parse(a.body).at("two_phase").at("in_doubt_count") != 0) {
              ++faults;
            }
          } catch (const std::exception&) {
            ++faults;
          }
          ++scrapes;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!destroyed.load()) {
      const std::optional<W::Metrics> m = W::metrics(orb.orb());
      const std::optional<W::Snapshot> s = W::snapshot(orb.orb(), 20);
      // Before the ORB goes each read has the figures; while it goes a
      // read finds the service or not, never half of it.
      if (m && (!m->two_phase.on || m->two_phase.in_doubt != 0 ||
                m->two_phase.heuristics_not_cleared > m->two_phase.heuristic_reports)) {
        ++faults;
      }
      if (s && (!s->two_phase.metrics.on || s->two_phase.heuristics.size() > 20)) ++faults;
      if (!m && !done.load()) ++faults;
      ++reads;
    }
  });

  // The readers are under way before the first commit.
  ASSERT_TRUE(eventually([&] { return scrapes.load() >= 3 && reads.load() >= 3; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool heuristic = (t * kEach + i) % kHeuristicEvery == 0;
        try {
          CosTransactions::Control_var c = factory->create(0);
          CosTransactions::Coordinator_var k = c->get_coordinator();
          CosTransactions::RecoveryCoordinator_var rc1 = k->register_resource(resources[0].in());
          CosTransactions::RecoveryCoordinator_var rc2 =
              k->register_resource(resources[heuristic ? 2 : 1].in());
          CosTransactions::Terminator_var term = c->get_terminator();
          try {
            term->commit(true);
            if (heuristic) ++wrong_outcomes;
          } catch (const CosTransactions::HeuristicMixed&) {
            if (!heuristic) ++wrong_outcomes;
          }
        } catch (const CORBA::Exception&) {
          ++wrong_outcomes;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done = true;
  for (std::thread& th : scrapers) th.join();

  constexpr int kHeuristics = (kThreads * kEach + kHeuristicEvery - 1) / kHeuristicEvery;
  const W::Metrics m = *W::metrics(orb.orb());
  EXPECT_EQ(wrong_outcomes.load(), 0);
  EXPECT_EQ(m.counters.committed + m.counters.heuristic, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(m.two_phase.heuristic_reports, static_cast<std::uint64_t>(kHeuristics));
  EXPECT_EQ(m.two_phase.heuristics_not_cleared, static_cast<std::uint64_t>(kHeuristics));
  EXPECT_EQ(m.two_phase.in_doubt, 0u);
  EXPECT_EQ(m.two_phase.oldest_prepared_seconds, 0.0);
  EXPECT_FALSE(m.two_phase.log_fenced);
  EXPECT_GE(m.two_phase.forced_writes, 1u);
  // Many decisions and heuristics share a flush, never the other way round.
  EXPECT_LE(m.two_phase.forced_writes, static_cast<std::uint64_t>(kThreads * kEach + kHeuristics));
  const W::Snapshot s = *W::snapshot(orb.orb(), 1000);
  EXPECT_EQ(s.two_phase.heuristics.size(), static_cast<std::size_t>(kHeuristics));

  orb.destroy();
  destroyed = true;
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(scrapes.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
