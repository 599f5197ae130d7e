// Imports of one otid from two superiors at once, under ThreadSanitizer:
// each superior gets exactly one resource registered, every import from one
// superior gets the same subordinate, and the two superiors' subordinates
// are two transactions.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ForeignSuperior.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;

TEST(ConcurrentImportsStress, OneSubordinatePerSuperiorOfAnOtid) {
  TestOrb::Options o;
  o.id = "subordinate";
  TestOrb orb(o);
  CosTransactions::TransactionFactory_var factory = published_factory(orb.orb());

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tid = "shared-" + std::to_string(round);
    ForeignSuperior a(orb, tid, 0);
    ForeignSuperior b(orb, tid, 0);
    std::vector<CosTransactions::Control_var> from_a(kThreads), from_b(kThreads);
    std::atomic<int> failures{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(round * kThreads + t);
        const bool first = rng() % 2;
        start.arrive_and_wait();
        try {
          if (first) {
            from_a[t] = factory->recreate(a.context());
          } else {
            from_b[t] = factory->recreate(b.context());
          }
        } catch (const CORBA::Exception&) {
          ++failures;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every import of one superior's context names one transaction.
    auto same_for_all = [](const std::vector<CosTransactions::Control_var>& got) {
      CORBA::Object_ptr first = CORBA::Object::_nil();
      int n = 0;
      for (const CosTransactions::Control_var& c : got) {
        if (CORBA::is_nil(c.in())) continue;
        ++n;
        if (CORBA::is_nil(first)) first = c.in();
        EXPECT_TRUE(c->_is_equivalent(first));
      }
      return std::make_pair(n, first);
    };
    const auto [na, sub_a] = same_for_all(from_a);
    const auto [nb, sub_b] = same_for_all(from_b);
    EXPECT_EQ(a.coordinator().registrations, na > 0 ? 1 : 0);
    EXPECT_EQ(b.coordinator().registrations, nb > 0 ? 1 : 0);
    if (na > 0 && nb > 0) {
      EXPECT_FALSE(sub_a->_is_equivalent(sub_b));
    }
    // Each superior ends its own.
    for (ForeignSuperior* s : {&a, &b}) {
      CosTransactions::Resource_var r = s->coordinator().resource();
      if (!CORBA::is_nil(r.in())) r->rollback();
    }
  }
}

}  // namespace
