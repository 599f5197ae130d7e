// ZV_OTS_Vesk_TransactionRegistry: the table's shape, keys, chains, the
// snapshot and who holds which transaction.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "factory/TransactionRegistry.h"
#include "platform/ots/OTID.h"

namespace {

using Registry = ZV_OTS_Vesk_TransactionRegistry;
using Held = ZV_OTS_Vesk_ListedTransactionPtr;
using CosTransactions::otid_t;

constexpr CORBA::Long kFormat = 0x5A56454B;

otid_t make_otid(const std::string& tid, CORBA::Long format = kFormat, CORBA::Long bqual = 2) {
  otid_t otid;
  otid.formatID = format;
  otid.bqual_length = bqual;
  otid.tid.length(static_cast<CORBA::ULong>(tid.size()));
  if (!tid.empty()) std::memcpy(otid.tid.get_buffer(), tid.data(), tid.size());
  return otid;
}

CORBA::ULong bucket_of(const otid_t& otid) {
  return ZV_OTS_OTID::hash(otid) % Registry::BUCKET_COUNT;
}

// A listed transaction that only counts its holds and its calls.
class FakeTransaction final : public ZV_OTS_Vesk_ListedTransaction {
 public:
  void _add_ref() override { ++m_holds; }
  void _remove_ref() override {
    if (--m_holds == 0) delete this;
  }
  CosTransactions::Control_ptr control() override {
    ++calls;
    return CosTransactions::Control::_nil();
  }
  void discard() override { ++calls; }
  bool imported() const override { return false; }
  bool named_by(CosTransactions::Coordinator_ptr) override { return false; }
  int holds() const { return m_holds; }
  int calls = 0;

 private:
  ~FakeTransaction() = default;
  int m_holds = 1;
};

int refs(ZV_OTS_Vesk_ListedTransaction* tx) { return static_cast<FakeTransaction*>(tx)->holds(); }

// One use of a registry, dropped at the end of the scope, and the otids
// its entries were made under (the registry keeps pointers to them, as it
// does to a transaction's own otid).
struct Use {
  std::deque<otid_t> keys;  // outlives the registry's entries
  Registry* r = new Registry();
  ~Use() {
    if (r) r->_remove_ref();
  }
  // A lasting copy of `otid` to enter an object under.
  const otid_t& key(const otid_t& otid) { return keys.emplace_back(otid); }
  Registry* operator->() const { return r; }
  // The one transaction entered under `otid`, or null.
  Held find(const otid_t& otid) const {
    std::vector<Held> found = r->find_transactions(otid);
    EXPECT_LE(found.size(), 1u);
    return found.empty() ? Held() : found.front();
  }
};

class TransactionRegistry : public ::testing::Test {
 protected:
  // A transaction of its own, held by the test.
  static Held new_control() { return Held::adopt(new FakeTransaction()); }

  // `n` otids whose tids begin with `prefix`, together with one bucket that
  // at least `per_bucket` of them share (taken from the front of the list).
  static std::vector<otid_t> colliding(const std::string& prefix, std::size_t per_bucket) {
    std::map<CORBA::ULong, std::vector<otid_t>> by_bucket;
    for (int n = 0;; ++n) {
      otid_t otid = make_otid(prefix + std::to_string(n));
      std::vector<otid_t>& same = by_bucket[bucket_of(otid)];
      same.push_back(otid);
      if (same.size() == per_bucket) return same;
    }
  }
};

TEST_F(TransactionRegistry, ANewRegistryHasNoTableAndQueriesDoNotMakeOne) {
  Use r;
  EXPECT_EQ(r->bucket_count(), 0u);
  EXPECT_EQ(r->use_count(), 1);
  const otid_t otid = make_otid("absent");
  Held found = r.find(otid);
  EXPECT_TRUE(!found);
  Held absent = new_control();
  EXPECT_FALSE(r->remove(otid, absent.get()));
  EXPECT_TRUE(r->get_all_transactions().empty());
  EXPECT_EQ(r->bucket_count(), 0u);
  EXPECT_EQ(r->size(), 0u);
}

TEST_F(TransactionRegistry, TheFirstAddMakes1597BucketsForGood) {
  Use r;
  Held first = new_control();
  ASSERT_TRUE(r->add(r.key(make_otid("first")), first.get()));
  EXPECT_EQ(r->bucket_count(), 1597u);

  constexpr int kMore = 6000;  // far more entries than buckets
  std::vector<Held> controls(kMore);
  for (int i = 0; i < kMore; ++i) {
    controls[i] = new_control();
    ASSERT_TRUE(r->add(r.key(make_otid("tx-" + std::to_string(i))), controls[i].get()));
  }
  EXPECT_EQ(r->bucket_count(), 1597u);
  EXPECT_EQ(r->size(), static_cast<CORBA::ULong>(kMore + 1));
  for (int i = 0; i < kMore; ++i) {
    Held found = r.find(make_otid("tx-" + std::to_string(i)));
    ASSERT_EQ(found.get(), controls[i].get()) << "entry " << i;
  }
  Held found = r.find(make_otid("first"));
  EXPECT_EQ(found.get(), first.get());
}

// Every field of the otid is part of the key: otids that differ in one of
// them are separate entries, and a copy of a present otid is the same key.
TEST_F(TransactionRegistry, KeysAreWholeOtids) {
  Use r;
  const std::vector<otid_t> distinct = {
      make_otid("0123456789ZV"),
      make_otid("0123456789ZV", 7),           // formatID
      make_otid("0123456789ZV", kFormat, 0),  // bqual_length
      make_otid("0123456789ZW"),              // last octet
      make_otid("0123456789Z"),               // length
      make_otid(""),
  };
  std::vector<Held> controls;
  for (const otid_t& otid : distinct) {
    controls.emplace_back(new_control());
    EXPECT_TRUE(r->add(r.key(otid), controls.back().get()));
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    Held found = r.find(otid_t(distinct[i]));
    EXPECT_EQ(found.get(), controls[i].get()) << "otid " << i;
  }
  EXPECT_EQ(r->size(), distinct.size());
}

// One otid may stand for several transactions (a foreign transaction
// imported from several superiors): each is kept, found in the order it
// was entered, and removed on its own.
TEST_F(TransactionRegistry, AnOtidOfSeveralTransactionsKeepsEachApart) {
  Use r;
  const otid_t otid = make_otid("twice");
  Held first = new_control();
  Held second = new_control();
  const int first_refs = refs(first.get());
  const int second_refs = refs(second.get());

  ASSERT_TRUE(r->add(r.key(otid), first.get()));
  EXPECT_EQ(refs(first.get()), first_refs + 1);  // the registry keeps a hold
  ASSERT_TRUE(r->add(r.key(otid_t(otid)), second.get()));
  EXPECT_EQ(refs(second.get()), second_refs + 1);
  EXPECT_EQ(r->size(), 2u);
  {
    std::vector<Held> found = r->find_transactions(otid);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].get(), first.get());
    EXPECT_EQ(found[1].get(), second.get());
    EXPECT_EQ(refs(first.get()), first_refs + 2);  // the caller holds what find returns
  }
  EXPECT_FALSE(r->remove(make_otid("other"), first.get()));
  EXPECT_TRUE(r->remove(otid, first.get()));
  EXPECT_EQ(refs(first.get()), first_refs);
  std::vector<Held> found = r->find_transactions(otid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get(), second.get());
  EXPECT_TRUE(r->remove(otid, second.get()));
  EXPECT_EQ(r->size(), 0u);
}

// A limit refuses the entry that would pass it, and nothing else.
TEST_F(TransactionRegistry, ALimitRefusesTheEntryBeyondIt) {
  Use r;
  std::vector<Held> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(new_control());
    ASSERT_TRUE(r->add(r.key(make_otid("limited-" + std::to_string(i))), held.back().get(), 3));
  }
  Held over = new_control();
  const int over_refs = refs(over.get());
  EXPECT_FALSE(r->add(r.key(make_otid("limited-3")), over.get(), 3));
  EXPECT_EQ(refs(over.get()), over_refs);  // not kept
  EXPECT_TRUE(!r.find(make_otid("limited-3")));
  EXPECT_EQ(r->size(), 3u);
  ASSERT_TRUE(r->add(r.key(make_otid("limited-3")), over.get()));  // no limit
  ASSERT_TRUE(r->remove(make_otid("limited-0"), held[0].get()));
  ASSERT_TRUE(r->remove(make_otid("limited-3"), over.get()));
  EXPECT_TRUE(r->add(r.key(make_otid("limited-4")), over.get(), 3));  // room again
}

// An interposed resource listed under its subordinate's otid: the
// shut-down's list has it, recreate's lookup, the count and the limit do
// not.
class FakeResource final : public ZV_OTS_Vesk_ListedObject {
 public:
  void _add_ref() override { ++holds; }
  void _remove_ref() override { --holds; }
  void discard() override {}
  ZV_OTS_Vesk_ListedTransaction* as_transaction() override { return nullptr; }
  int holds = 1;
};

TEST_F(TransactionRegistry, ResourcesAreListedBesideTransactions) {
  Use r;
  const otid_t otid = make_otid("imported");
  Held tx = new_control();
  FakeResource resource;
  ASSERT_TRUE(r->add(r.key(otid), tx.get(), 1));
  ASSERT_TRUE(r->add(r.key(otid), &resource, 1));  // not a transaction: the limit does not apply
  EXPECT_EQ(resource.holds, 2);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->entries(), 2u);
  std::vector<Held> found = r->find_transactions(otid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get(), tx.get());
  EXPECT_EQ(r->get_all_transactions().size(), 1u);
  EXPECT_EQ(r->get_all().size(), 2u);
  EXPECT_FALSE(r->add(r.key(make_otid("second")), new_control().get(), 1));  // the one transaction counts
  EXPECT_TRUE(r->remove(otid, &resource));
  EXPECT_EQ(resource.holds, 1);
  EXPECT_EQ(r->entries(), 1u);
  EXPECT_TRUE(r->remove(otid, tx.get()));
}

TEST_F(TransactionRegistry, RemoveTwiceGivesTrueThenFalse) {
  Use r;
  const otid_t otid = make_otid("gone");
  Held control = new_control();
  const int before = refs(control.get());
  ASSERT_TRUE(r->add(r.key(otid), control.get()));
  EXPECT_TRUE(r->remove(otid, control.get()));
  EXPECT_EQ(refs(control.get()), before);  // released
  EXPECT_FALSE(r->remove(otid, control.get()));
  Held found = r.find(otid);
  EXPECT_TRUE(!found);
  EXPECT_EQ(r->size(), 0u);
  EXPECT_EQ(r->bucket_count(), 1597u);
}

// The registry keeps its own hold: the transaction it hands out is still
// there after the caller has dropped the one it entered, and the last hold
// goes with the entry.
TEST_F(TransactionRegistry, TheStoredHoldOutlivesTheCallersOwn) {
  Use r;
  const otid_t otid = make_otid("live");
  auto* tx = new FakeTransaction();
  ASSERT_TRUE(r->add(r.key(otid), tx));
  tx->_remove_ref();  // the caller's own
  {
    Held found = r.find(otid);
    ASSERT_TRUE(found);
    CosTransactions::Control_var control = found->control();
    EXPECT_EQ(tx->calls, 1);
    EXPECT_EQ(refs(found.get()), 2);
  }
  EXPECT_EQ(tx->holds(), 1);
  EXPECT_TRUE(r->remove(otid, tx));  // frees it: ASan sees a double free or a leak
}

// Entries of one bucket: each is found, and removing one (first, middle or
// last of the chain) leaves the others in place and in their order.
TEST_F(TransactionRegistry, EntriesSharingABucketStayApart) {
  const std::vector<otid_t> same = colliding("chain-", 3);
  for (std::size_t removed = 0; removed < same.size(); ++removed) {
    SCOPED_TRACE("removing entry " + std::to_string(removed));
    Use r;
    std::vector<Held> controls;
    for (const otid_t& otid : same) {
      controls.emplace_back(new_control());
      ASSERT_TRUE(r->add(r.key(otid), controls.back().get()));
    }
    for (std::size_t i = 0; i < same.size(); ++i) {
      Held found = r.find(same[i]);
      EXPECT_EQ(found.get(), controls[i].get());
    }
    ASSERT_TRUE(r->remove(same[removed], controls[removed].get()));
    std::vector<ZV_OTS_Vesk_ListedTransaction*> expected;
    for (std::size_t i = 0; i < same.size(); ++i) {
      Held found = r.find(same[i]);
      if (i == removed) {
        EXPECT_TRUE(!found);
      } else {
        EXPECT_EQ(found.get(), controls[i].get());
        expected.push_back(controls[i].get());
      }
    }
    // Entered again, it goes to the end of its chain.
    ASSERT_TRUE(r->add(r.key(same[removed]), controls[removed].get()));
    expected.push_back(controls[removed].get());
    std::vector<Held> all = r->get_all_transactions();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].get(), expected[i]);
  }
}

// Two otids whose whole hashes are equal (found by search with the
// platform's hash) are still two keys.
TEST_F(TransactionRegistry, OtidsWithEqualHashesAreTwoKeys) {
  const otid_t a = make_otid("tid-1539599ZV");
  const otid_t b = make_otid("tid-1722382ZV");
  ASSERT_EQ(ZV_OTS_OTID::hash(a), ZV_OTS_OTID::hash(b))
      << "this pair no longer collides under the otid hash; search for another";
  Use r;
  Held ca = new_control();
  Held cb = new_control();
  ASSERT_TRUE(r->add(r.key(a), ca.get()));
  ASSERT_TRUE(r->add(r.key(b), cb.get()));
  Held fb = r.find(b);
  EXPECT_EQ(fb.get(), cb.get());
  ASSERT_TRUE(r->remove(a, ca.get()));
  Held fa = r.find(a);
  fb = r.find(b);
  EXPECT_TRUE(!fa);
  EXPECT_EQ(fb.get(), cb.get());
}

// The snapshot lists by ascending bucket and, within a bucket, in insertion
// order; every entry is a hold of its own, and the snapshot does not
// change when the registry does.
TEST_F(TransactionRegistry, TheSnapshotIsOrderedAndOwnedByTheCaller) {
  struct Entry {
    otid_t otid;
    Held control;
    CORBA::ULong bucket;
    std::size_t inserted;
  };
  std::vector<Entry> entries;
  for (const otid_t& otid : colliding("shared-", 4)) entries.push_back({otid, {}, 0, 0});
  for (int i = 0; i < 300; ++i) entries.push_back({make_otid("single-" + std::to_string(i)), {}, 0, 0});
  std::shuffle(entries.begin(), entries.end(), std::mt19937(42));

  Use r;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].control = new_control();
    entries[i].bucket = bucket_of(entries[i].otid);
    entries[i].inserted = i;
    ASSERT_TRUE(r->add(r.key(entries[i].otid), entries[i].control.get()));
  }
  std::vector<const Entry*> expected;
  for (const Entry& e : entries) expected.push_back(&e);
  std::sort(expected.begin(), expected.end(), [](const Entry* x, const Entry* y) {
    return std::tie(x->bucket, x->inserted) < std::tie(y->bucket, y->inserted);
  });
  std::vector<int> stored_refs;
  for (const Entry* e : expected) stored_refs.push_back(refs(e->control.get()));

  {
    std::vector<Held> all = r->get_all_transactions();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].get(), expected[i]->control.get()) << "position " << i;
      EXPECT_EQ(refs(all[i].get()), stored_refs[i] + 1);
    }
    // Emptying the registry leaves the snapshot whole.
    for (const Entry& e : entries) ASSERT_TRUE(r->remove(e.otid, e.control.get()));
    EXPECT_TRUE(r->get_all_transactions().empty());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(refs(all[i].get()), stored_refs[i]);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(refs(expected[i]->control.get()), stored_refs[i] - 1);
  }
}

// The per-ORB state, the factory and every transaction each hold a use; the
// stored holds are dropped exactly when the last use goes, and not
// before.
TEST_F(TransactionRegistry, TheLastUseFreesIt) {
  for (int uses : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(uses) + " uses");
    std::deque<otid_t> keys;  // outlives the entries, which point to them
    Registry* r = new Registry();
    for (int u = 1; u < uses; ++u) r->_add_ref();
    ASSERT_EQ(r->use_count(), uses);
    std::vector<Held> controls;
    std::vector<int> before;
    for (int i = 0; i < 5; ++i) {
      controls.emplace_back(new_control());
      before.push_back(refs(controls.back().get()));
      ASSERT_TRUE(r->add(keys.emplace_back(make_otid("held-" + std::to_string(i))),
                         controls.back().get()));
    }
    for (int left = uses; left > 0; --left) {
      if (left > 1) {
        EXPECT_EQ(r->use_count(), left);
      }
      r->_remove_ref();
      for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(refs(controls[i].get()), before[i] + (left > 1 ? 1 : 0));
      }
    }
  }
}

}  // namespace
