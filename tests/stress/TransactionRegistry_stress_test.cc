// The transaction registry under load, for ThreadSanitizer and
// AddressSanitizer: threads add, find, remove and list the same otids at
// once, and the holders drop their uses at once.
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
#include "tests/support/TestOrb.h"

// omniORB keeps the count of an object reference to itself; the one class
// outside the ORB core that may read it is the Python binding's, which this
// program does not have. Borrowed here to see that every duplicate made
// under the registry's lock is released once.
class omniPy {
 public:
  static int count(CORBA::Object_ptr obj) { return obj->_PR_getobj()->pd_refCount; }
};

namespace {

using Registry = ZV_OTS_Vesk_TransactionRegistry;
using CosTransactions::Control;
using CosTransactions::Control_var;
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
  ZV_Test::TestOrb orb;
  constexpr int kThreads = 8;
  constexpr int kKeys = 48;       // shared by every thread
  constexpr long kOpsPerThread = 40000;
  std::vector<Control_var> controls(kThreads);
  std::vector<int> baseline(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    CORBA::Object_var obj = orb.root_poa()->create_reference(Control::_PD_repoId);
    controls[t] = Control::_unchecked_narrow(obj.in());
  }
  for (int t = 0; t < kThreads; ++t) baseline[t] = omniPy::count(controls[t].in());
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
      auto known = [&](CosTransactions::Control_ptr c) {
        for (const Control_var& k : controls) {
          if (c == k.in()) return true;
        }
        return false;
      };
      for (long n = 0; n < kOpsPerThread; ++n) {
        if (n % 256 == 0 && steady_clock::now() > deadline) break;
        const CosTransactions::otid_t& key = keys[rng() % kKeys];
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2:
            if (registry->add_transaction(key, controls[t].in())) ++added;
            break;
          case 3:
          case 4:
            if (registry->remove_transaction(key)) ++removed;
            break;
          case 5:
          case 6: {
            // Owned by the caller: usable although another thread may
            // remove the entry at this moment.
            Control_var c = registry->find_transaction(key);
            if (!CORBA::is_nil(c.in())) {
              ++found;
              if (!known(c.in())) ++bad;
            }
            break;
          }
          default: {
            std::vector<Control_var> all = registry->get_all_transactions();
            if (all.size() > static_cast<std::size_t>(kKeys)) ++bad;
            for (const Control_var& c : all) {
              if (!known(c.in())) ++bad;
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
  for (int t = 0; t < kThreads; ++t) held += omniPy::count(controls[t].in()) - baseline[t];
  EXPECT_EQ(held, left);  // one duplicate per entry, none leaked by finds and snapshots
  registry->_remove_ref();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(omniPy::count(controls[t].in()), baseline[t]);
}

// Many holders drop their last uses at the same moment: the registry is
// freed once, by whoever came last, and its references released once.
TEST(TransactionRegistryStress, TheLastOfManyConcurrentUsesFreesIt) {
  ZV_Test::TestOrb orb;
  Control_var control;
  {
    CORBA::Object_var obj = orb.root_poa()->create_reference(Control::_PD_repoId);
    control = Control::_unchecked_narrow(obj.in());
  }
  const int baseline = omniPy::count(control.in());
  constexpr int kUses = 16;
  for (int round = 0; round < 20; ++round) {
    Registry* registry = new Registry();
    for (int k = 0; k < 20; ++k) registry->add_transaction(make_otid(k), control.in());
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
    ASSERT_EQ(omniPy::count(control.in()), baseline) << "round " << round;
  }
}

}  // namespace
