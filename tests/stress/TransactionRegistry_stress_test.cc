// The transaction registry under load, for ThreadSanitizer and
// AddressSanitizer: threads add, find, remove and list the same otids at
// once (each thread its own transaction under every otid, so that an otid
// has several entries), and the holders drop their uses at once.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "factory/TransactionRegistry.h"

namespace {

using Registry = ZV_OTS_Vesk_TransactionRegistry;
using Held = ZV_OTS_Vesk_ListedTransactionPtr;

// A listed transaction that counts its holds from any thread; the test
// keeps the last one, so that every hold taken under the registry's lock
// can be seen to be dropped once.
class CountedTransaction final : public ZV_OTS_Vesk_ListedTransaction {
 public:
  void _add_ref() override { m_holds.fetch_add(1); }
  void _remove_ref() override { m_holds.fetch_sub(1); }
  CosTransactions::Control_ptr control() override { return CosTransactions::Control::_nil(); }
  void discard() override {}
  bool imported() const override { return true; }
  bool named_by(CosTransactions::Coordinator_ptr) override { return false; }
  int holds() const { return m_holds.load(); }

 private:
  std::atomic<int> m_holds{1};
};
using std::chrono::milliseconds;
using std::chrono::steady_clock;

CosTransactions::otid_t make_otid(int n) {
  const std::string tid = "stress-" + std::to_string(n) + "ZV";
  CosTransactions::otid_t otid;
  otid.formatID = 0x5A56454B;
  otid.bqual_length = 2;
  otid.tid.length(static_cast<CORBA::ULong>(tid.size()));
  std::memcpy(otid.tid.get_buffer(), tid.data(), tid.size());
  return otid;
}

TEST(TransactionRegistryStress, ConcurrentAddFindRemoveAndSnapshots) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 48;       // shared by every thread
  constexpr long kOpsPerThread = 40000;
  std::vector<CountedTransaction> controls(kThreads);
  std::vector<CosTransactions::otid_t> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back(make_otid(k));

  Registry* registry = new Registry();
  for (int t = 0; t < kThreads; ++t) registry->_add_ref();  // one use per thread
  std::atomic<long> added{0}, removed{0}, found{0}, bad{0};
  const auto deadline = steady_clock::now() + milliseconds(1500);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(77 + t);
      std::vector<bool> entered(kKeys, false);  // this thread's entries
      auto known = [&](ZV_OTS_Vesk_ListedTransaction* c) {
        for (const CountedTransaction& k : controls) {
          if (c == &k) return true;
        }
        return false;
      };
      for (long n = 0; n < kOpsPerThread; ++n) {
        if (n % 256 == 0 && steady_clock::now() > deadline) break;
        const std::size_t k = rng() % kKeys;
        const CosTransactions::otid_t& key = keys[k];
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2:
            if (!entered[k] && registry->add(key, &controls[t])) {
              entered[k] = true;
              ++added;
            }
            break;
          case 3:
          case 4:
            if (entered[k]) {
              if (registry->remove(key, &controls[t])) {
                ++removed;
              } else {
                ++bad;
              }
              entered[k] = false;
            }
            break;
          case 5:
          case 6: {
            // Owned by the caller: usable although another thread may
            // remove the entry at this moment.
            const std::vector<Held> same = registry->find_transactions(key);
            if (same.size() > static_cast<std::size_t>(kThreads)) ++bad;
            bool own = false;
            for (const Held& c : same) {
              ++found;
              if (!known(c.get())) ++bad;
              own = own || c.get() == &controls[t];
            }
            if (own != entered[k]) ++bad;
            break;
          }
          default: {
            std::vector<Held> all = registry->get_all_transactions();
            if (all.size() > static_cast<std::size_t>(kKeys * kThreads)) ++bad;
            for (const Held& c : all) {
              if (!known(c.get())) ++bad;
            }
          }
        }
      }
      registry->_remove_ref();  // this thread's use, in any order with the others'
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_GT(removed.load(), 0);
  EXPECT_EQ(registry->use_count(), 1);
  EXPECT_EQ(static_cast<long>(registry->size()), added.load() - removed.load());
  EXPECT_EQ(registry->bucket_count(), Registry::BUCKET_COUNT);
  const long left = added.load() - removed.load();
  int held = 0;
  for (int t = 0; t < kThreads; ++t) held += controls[t].holds() - 1;
  EXPECT_EQ(held, left);  // one hold per entry, none leaked by finds and snapshots
  registry->_remove_ref();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(controls[t].holds(), 1);
}

// Many holders drop their last uses at the same moment: the registry is
// freed once, by whoever came last, and its holds dropped once.
TEST(TransactionRegistryStress, TheLastOfManyConcurrentUsesFreesIt) {
  CountedTransaction control;
  constexpr int kUses = 16;
  for (int round = 0; round < 20; ++round) {
    // Outlive the registry's entries, which point to them.
    std::vector<CosTransactions::otid_t> keys;
    for (int k = 0; k < 20; ++k) keys.push_back(make_otid(k));
    Registry* registry = new Registry();
    for (const CosTransactions::otid_t& key : keys) registry->add(key, &control);
    for (int u = 1; u < kUses; ++u) registry->_add_ref();
    std::atomic<int> ready{0};
    std::vector<std::thread> holders;
    for (int u = 0; u < kUses; ++u) {
      holders.emplace_back([&] {
        ++ready;
        while (ready.load() < kUses) std::this_thread::yield();
        registry->_remove_ref();
      });
    }
    for (std::thread& h : holders) h.join();
    ASSERT_EQ(control.holds(), 1) << "round " << round;
  }
}

}  // namespace
