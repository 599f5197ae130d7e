// ZV_OTS_Vesk_TransactionRegistry: the table's shape, keys, chains, the
// snapshot and who owns which reference, on real omniORB references.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "factory/TransactionRegistry.h"
#include "platform/ots/OTID.h"
#include "tests/support/TestOrb.h"

// omniORB keeps the count of an object reference to itself; the one class
// outside the ORB core that may read it is the Python binding's, which this
// program does not have. Borrowed here to see who duplicates and releases.
class omniPy {
 public:
  static int count(CORBA::Object_ptr obj) { return obj->_PR_getobj()->pd_refCount; }
};

namespace {

using ZV_Test::TestOrb;
using Registry = ZV_OTS_Vesk_TransactionRegistry;
using CosTransactions::Control;
using CosTransactions::Control_ptr;
using CosTransactions::Control_var;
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

int refs(Control_ptr control) { return omniPy::count(control); }

// One use of a registry, dropped at the end of the scope.
struct Use {
  Registry* r = new Registry();
  ~Use() {
    if (r) r->_remove_ref();
  }
  Registry* operator->() const { return r; }
};

// A transaction's Control: only there to be referred to and called.
class ControlImpl : public POA_CosTransactions::Control {
 public:
  CosTransactions::Terminator_ptr get_terminator() override {
    ++calls;
    return CosTransactions::Terminator::_nil();
  }
  CosTransactions::Coordinator_ptr get_coordinator() override {
    ++calls;
    return CosTransactions::Coordinator::_nil();
  }
  int calls = 0;
};

class TransactionRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_orb = new TestOrb(); }
  static void TearDownTestSuite() {
    delete s_orb;
    s_orb = nullptr;
  }

  // A Control reference of its own (no servant behind it), owned by the
  // test.
  static Control_ptr new_control() {
    CORBA::Object_var obj = s_orb->root_poa()->create_reference(Control::_PD_repoId);
    return Control::_unchecked_narrow(obj.in());
  }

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

  static TestOrb* s_orb;
};

TestOrb* TransactionRegistry::s_orb = nullptr;

TEST_F(TransactionRegistry, ANewRegistryHasNoTableAndQueriesDoNotMakeOne) {
  Use r;
  EXPECT_EQ(r->bucket_count(), 0u);
  EXPECT_EQ(r->use_count(), 1);
  const otid_t otid = make_otid("absent");
  Control_var found = r->find_transaction(otid);
  EXPECT_TRUE(CORBA::is_nil(found.in()));
  EXPECT_FALSE(r->remove_transaction(otid));
  EXPECT_TRUE(r->get_all_transactions().empty());
  EXPECT_EQ(r->bucket_count(), 0u);
  EXPECT_EQ(r->size(), 0u);
}

TEST_F(TransactionRegistry, TheFirstAddMakes1597BucketsForGood) {
  Use r;
  Control_var first = new_control();
  ASSERT_TRUE(r->add_transaction(make_otid("first"), first.in()));
  EXPECT_EQ(r->bucket_count(), 1597u);

  constexpr int kMore = 6000;  // far more entries than buckets
  std::vector<Control_var> controls(kMore);
  for (int i = 0; i < kMore; ++i) {
    controls[i] = new_control();
    ASSERT_TRUE(r->add_transaction(make_otid("tx-" + std::to_string(i)), controls[i].in()));
  }
  EXPECT_EQ(r->bucket_count(), 1597u);
  EXPECT_EQ(r->size(), static_cast<CORBA::ULong>(kMore + 1));
  for (int i = 0; i < kMore; ++i) {
    Control_var found = r->find_transaction(make_otid("tx-" + std::to_string(i)));
    ASSERT_EQ(found.in(), controls[i].in()) << "entry " << i;
  }
  Control_var found = r->find_transaction(make_otid("first"));
  EXPECT_EQ(found.in(), first.in());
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
  std::vector<Control_var> controls;
  for (const otid_t& otid : distinct) {
    controls.emplace_back(new_control());
    EXPECT_TRUE(r->add_transaction(otid, controls.back().in()));
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    Control_var found = r->find_transaction(otid_t(distinct[i]));
    EXPECT_EQ(found.in(), controls[i].in()) << "otid " << i;
  }
  EXPECT_EQ(r->size(), distinct.size());
}

TEST_F(TransactionRegistry, AddOfAPresentOtidKeepsTheFirstControl) {
  Use r;
  const otid_t otid = make_otid("twice");
  Control_var first = new_control();
  Control_var second = new_control();
  const int first_refs = refs(first.in());
  const int second_refs = refs(second.in());

  ASSERT_TRUE(r->add_transaction(otid, first.in()));
  EXPECT_EQ(refs(first.in()), first_refs + 1);  // the registry keeps a duplicate
  EXPECT_FALSE(r->add_transaction(otid_t(otid), second.in()));
  EXPECT_EQ(refs(second.in()), second_refs);  // refused: not kept
  EXPECT_EQ(r->size(), 1u);

  Control_var found = r->find_transaction(otid);
  EXPECT_EQ(found.in(), first.in());
  EXPECT_EQ(refs(first.in()), first_refs + 2);  // the caller owns what find returns
}

TEST_F(TransactionRegistry, RemoveTwiceGivesTrueThenFalse) {
  Use r;
  const otid_t otid = make_otid("gone");
  Control_var control = new_control();
  const int before = refs(control.in());
  ASSERT_TRUE(r->add_transaction(otid, control.in()));
  EXPECT_TRUE(r->remove_transaction(otid));
  EXPECT_EQ(refs(control.in()), before);  // released
  EXPECT_FALSE(r->remove_transaction(otid));
  Control_var found = r->find_transaction(otid);
  EXPECT_TRUE(CORBA::is_nil(found.in()));
  EXPECT_EQ(r->size(), 0u);
  EXPECT_EQ(r->bucket_count(), 1597u);
}

// The registry keeps its own duplicate: the reference it hands out still
// reaches the object after the caller has let go of the one it entered.
TEST_F(TransactionRegistry, TheStoredReferenceOutlivesTheCallersOwn) {
  Use r;
  PortableServer::Servant_var<ControlImpl> servant = new ControlImpl();
  const otid_t otid = make_otid("live");
  {
    CORBA::Object_var obj = s_orb->activate(servant.in());
    Control_var control = Control::_narrow(obj.in());
    ASSERT_TRUE(r->add_transaction(otid, control.in()));
  }
  Control_var found = r->find_transaction(otid);
  ASSERT_FALSE(CORBA::is_nil(found.in()));
  CosTransactions::Coordinator_var coordinator = found->get_coordinator();
  EXPECT_EQ(servant->calls, 1);
  PortableServer::ObjectId_var id = s_orb->root_poa()->servant_to_id(servant.in());
  s_orb->root_poa()->deactivate_object(id.in());
}

// Entries of one bucket: each is found, and removing one (first, middle or
// last of the chain) leaves the others in place and in their order.
TEST_F(TransactionRegistry, EntriesSharingABucketStayApart) {
  const std::vector<otid_t> same = colliding("chain-", 3);
  for (std::size_t removed = 0; removed < same.size(); ++removed) {
    SCOPED_TRACE("removing entry " + std::to_string(removed));
    Use r;
    std::vector<Control_var> controls;
    for (const otid_t& otid : same) {
      controls.emplace_back(new_control());
      ASSERT_TRUE(r->add_transaction(otid, controls.back().in()));
    }
    for (std::size_t i = 0; i < same.size(); ++i) {
      Control_var found = r->find_transaction(same[i]);
      EXPECT_EQ(found.in(), controls[i].in());
    }
    ASSERT_TRUE(r->remove_transaction(same[removed]));
    std::vector<Control_ptr> expected;
    for (std::size_t i = 0; i < same.size(); ++i) {
      Control_var found = r->find_transaction(same[i]);
      if (i == removed) {
        EXPECT_TRUE(CORBA::is_nil(found.in()));
      } else {
        EXPECT_EQ(found.in(), controls[i].in());
        expected.push_back(controls[i].in());
      }
    }
    // Entered again, it goes to the end of its chain.
    ASSERT_TRUE(r->add_transaction(same[removed], controls[removed].in()));
    expected.push_back(controls[removed].in());
    std::vector<Control_var> all = r->get_all_transactions();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].in(), expected[i]);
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
  Control_var ca = new_control();
  Control_var cb = new_control();
  ASSERT_TRUE(r->add_transaction(a, ca.in()));
  ASSERT_TRUE(r->add_transaction(b, cb.in()));
  Control_var fb = r->find_transaction(b);
  EXPECT_EQ(fb.in(), cb.in());
  ASSERT_TRUE(r->remove_transaction(a));
  Control_var fa = r->find_transaction(a);
  fb = r->find_transaction(b);
  EXPECT_TRUE(CORBA::is_nil(fa.in()));
  EXPECT_EQ(fb.in(), cb.in());
}

// The snapshot lists by ascending bucket and, within a bucket, in insertion
// order; every entry is a duplicate of its own, and the snapshot does not
// change when the registry does.
TEST_F(TransactionRegistry, TheSnapshotIsOrderedAndOwnedByTheCaller) {
  struct Entry {
    otid_t otid;
    Control_var control;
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
    ASSERT_TRUE(r->add_transaction(entries[i].otid, entries[i].control.in()));
  }
  std::vector<const Entry*> expected;
  for (const Entry& e : entries) expected.push_back(&e);
  std::sort(expected.begin(), expected.end(), [](const Entry* x, const Entry* y) {
    return std::tie(x->bucket, x->inserted) < std::tie(y->bucket, y->inserted);
  });
  std::vector<int> stored_refs;
  for (const Entry* e : expected) stored_refs.push_back(refs(e->control.in()));

  {
    std::vector<Control_var> all = r->get_all_transactions();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].in(), expected[i]->control.in()) << "position " << i;
      EXPECT_EQ(refs(all[i].in()), stored_refs[i] + 1);
    }
    // Emptying the registry leaves the snapshot whole.
    for (const Entry& e : entries) ASSERT_TRUE(r->remove_transaction(e.otid));
    EXPECT_TRUE(r->get_all_transactions().empty());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(refs(all[i].in()), stored_refs[i]);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(refs(expected[i]->control.in()), stored_refs[i] - 1);
  }
}

// The per-ORB state, the factory and every transaction each hold a use; the
// stored references are released exactly when the last use goes, and not
// before.
TEST_F(TransactionRegistry, TheLastUseFreesIt) {
  for (int uses : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(uses) + " uses");
    Registry* r = new Registry();
    for (int u = 1; u < uses; ++u) r->_add_ref();
    ASSERT_EQ(r->use_count(), uses);
    std::vector<Control_var> controls;
    std::vector<int> before;
    for (int i = 0; i < 5; ++i) {
      controls.emplace_back(new_control());
      before.push_back(refs(controls.back().in()));
      ASSERT_TRUE(r->add_transaction(make_otid("held-" + std::to_string(i)), controls.back().in()));
    }
    for (int left = uses; left > 0; --left) {
      if (left > 1) {
        EXPECT_EQ(r->use_count(), left);
      }
      r->_remove_ref();
      for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(refs(controls[i].in()), before[i] + (left > 1 ? 1 : 0));
      }
    }
  }
}

}  // namespace
