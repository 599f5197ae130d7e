// ZV_OTS_Vesk_RecoveryServant::key_of: which transaction an object id names,
// as the log keys it, and which ids name none (a wrong tag, a resource).
#include "plugin/RecoveryServant.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/DecisionLogRecorder.h"
#include "service/ObjectIds.h"
#include "tests/support/InProcessFixture.h"

namespace {

CosTransactions::otid_t otid(CORBA::Long format, const std::string& tid, CORBA::Long bqual) {
  CosTransactions::otid_t o = ZV_Test::make_otid(tid, format);
  o.bqual_length = bqual;
  return o;
}

TEST(RecoveryServant, KeysTheTransactionAnIdNames) {
  const CosTransactions::otid_t made = otid(0x5A56454B, "0123-uuid-textZV", 2);
  const CosTransactions::otid_t foreign = otid(7, "foreign-tid", 3);
  bool imported = true;
  EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(ZV_OTS_Vesk_ObjectIds::created_transaction(made),
                                                made.formatID, 2, imported),
            ZV_OTS_Vesk_DecisionLogRecorder::key(made));
  EXPECT_FALSE(imported);
  for (CORBA::ULongLong serial : {0ull, 5ull}) {
    EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(
                  ZV_OTS_Vesk_ObjectIds::imported_transaction(foreign, serial), 1, 2, imported),
              ZV_OTS_Vesk_DecisionLogRecorder::key(foreign));
    EXPECT_TRUE(imported);
  }
}

TEST(RecoveryServant, NamesNothingForAWrongTagOrAResource) {
  const CosTransactions::otid_t made = otid(0x5A56454B, "0123-uuid-textZV", 2);
  bool imported = false;
  PortableServer::ObjectId forged = ZV_OTS_Vesk_ObjectIds::created_transaction(made);
  forged[forged.length() - 1] ^= 1;
  EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(forged, made.formatID, 2, imported), "");
  EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(
                ZV_OTS_Vesk_ObjectIds::interposed_resource(made), made.formatID, 2, imported),
            "");
  PortableServer::ObjectId short_id;
  short_id.length(3);
  EXPECT_EQ(ZV_OTS_Vesk_RecoveryServant::key_of(short_id, made.formatID, 2, imported), "");
}

}  // namespace
