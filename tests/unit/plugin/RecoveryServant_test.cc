// ZV_OTS_Vesk_RecoveryServant::key_of: which transaction an object id names,
// as the log keys it, what kind of object it is, and which ids name none (a
// wrong tag, a short id).
#include "plugin/RecoveryServant.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/DecisionLogRecorder.h"
#include "service/ObjectIds.h"
#include "tests/support/InProcessFixture.h"

namespace {

// Builds an id from format and tid, then sets how many of the last tid octets are the branch
// qualifier: "0123-uuid-textZV" with 2 leaves "0123-uuid-text" as the global part.
CosTransactions::otid_t otid(CORBA::Long format, const std::string& tid, CORBA::Long bqual) {
  CosTransactions::otid_t o = ZV_Test::make_otid(tid, format);
  o.bqual_length = bqual;
  return o;
}

TEST(RecoveryServant, KeysTheTransactionAnIdNames) {
  const CosTransactions::otid_t made = otid(0x5A56454B, "0123-uuid-textZV", 2);
  const CosTransactions::otid_t foreign = otid(7, "foreign-tid", 3);
  using Kind = ZV_OTS_Vesk_RecoveryServant::Kind;
  // Starts as kNone, so the kCreated expected below must have been written by key_of().
  Kind kind = Kind::kNone;
  EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(ZV_OTS_Vesk_ObjectIds::created_transaction(made),
                                                made.formatID, 2, kind),
            ZV_OTS_Vesk_DecisionLogRecorder::key(made));
  EXPECT_EQ(kind, Kind::kCreated);
  // The serial tells apart objects of one transaction, so 0 and 5 must lead to the same log key.
  for (CORBA::ULongLong serial : {0ull, 5ull}) {
    // The 1 and 2 passed here differ from the foreign id's format 7 and qualifier length 3, so a
    // right key must rest on what the object id carries.
    EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(
                  ZV_OTS_Vesk_ObjectIds::imported_transaction(foreign, serial), 1, 2, kind),
              ZV_OTS_Vesk_DecisionLogRecorder::key(foreign));
    EXPECT_EQ(kind, Kind::kImported);
    EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(
                  ZV_OTS_Vesk_ObjectIds::interposed_resource(foreign, serial), 1, 2, kind),
              ZV_OTS_Vesk_DecisionLogRecorder::key(foreign));
    EXPECT_EQ(kind, Kind::kInterposed);
  }
}

TEST(RecoveryServant, NamesNothingForAWrongTagOrAShortId) {
  const CosTransactions::otid_t made = otid(0x5A56454B, "0123-uuid-textZV", 2);
  using Kind = ZV_OTS_Vesk_RecoveryServant::Kind;
  // Starts as kCreated, so a kNone afterwards shows that a refusal overwrites the caller's value.
  Kind kind = Kind::kCreated;
  for (PortableServer::ObjectId forged : {ZV_OTS_Vesk_ObjectIds::created_transaction(made),
                                          ZV_OTS_Vesk_ObjectIds::interposed_resource(made)}) {
    // The loop variable is a copy, so it may be changed. Flipping one bit of the last octet keeps
    // the length, which leaves the content as the sole ground for refusal.
    forged[forged.length() - 1] ^= 1;
    EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(forged, made.formatID, 2, kind), "");
    EXPECT_EQ(kind, Kind::kNone);
  }
  PortableServer::ObjectId short_id;
  short_id.length(3);
  EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(short_id, made.formatID, 2, kind), "");
}

}  // namespace
