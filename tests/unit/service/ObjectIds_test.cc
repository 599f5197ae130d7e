// Object ids: what identifies the object, then a tag that the same
// identity always gets again and that differs between kinds and otids.
#include "service/ObjectIds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ZV_OTS_Vesk_ObjectIds;

CosTransactions::otid_t otid(const std::string& tid, CORBA::Long format_id = 0,
                             CORBA::Long bqual_length = 0) {
  CosTransactions::otid_t o;
  o.formatID = format_id;
  o.bqual_length = bqual_length;
  o.tid.length(static_cast<CORBA::ULong>(tid.size()));
  for (CORBA::ULong i = 0; i < tid.size(); ++i) o.tid[i] = static_cast<CORBA::Octet>(tid[i]);
  return o;
}

std::string text(const PortableServer::ObjectId& oid) {
  return std::string(reinterpret_cast<const char*>(oid.get_buffer()), oid.length());
}

TEST(ObjectIds, IdentityThenATagThatOnlyTheSameIdentityGets) {
  const std::string created = text(created_transaction(otid("tid-1")));
  ASSERT_EQ(created.size(), 5u + 16u);
  EXPECT_EQ(created.substr(0, 5), "tid-1");
  EXPECT_EQ(created, text(created_transaction(otid("tid-1"))));

  const std::string imported = text(imported_transaction(otid("tid-1", 7, 2)));
  const std::string interposed = text(interposed_resource(otid("tid-1", 7, 2)));
  const std::string whole_otid = std::string("\0\0\0\7\0\0\0\2", 8) + "tid-1";
  EXPECT_EQ(imported.substr(0, 3 + 13), "IT." + whole_otid);
  EXPECT_EQ(interposed.substr(0, 3 + 13), "IR." + whole_otid);
  ASSERT_EQ(imported.size(), 3u + 13u + 16u);

  // Every one of these ids carries a tag of its own.
  const std::string tags[] = {
      created.substr(5),
      imported.substr(16),
      interposed.substr(16),
      text(created_transaction(otid("tid-2"))).substr(5),
      text(imported_transaction(otid("tid-1", 8, 2))).substr(16),
      text(imported_transaction(otid("tid-1", 7, 3))).substr(16),
  };
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    for (std::size_t j = i + 1; j < std::size(tags); ++j) {
      EXPECT_NE(tags[i], tags[j]) << i << " " << j;
    }
  }
}

TEST(ObjectIds, FurtherImportsOfOneOtidGetTheirSerialBeforeTheOtid) {
  const std::string whole_otid = std::string("\0\0\0\7\0\0\0\2", 8) + "tid-1";
  const std::string first = text(imported_transaction(otid("tid-1", 7, 2)));
  const std::string second = text(imported_transaction(otid("tid-1", 7, 2), 5));
  ASSERT_EQ(second.size(), 3u + 8u + 13u + 16u);
  EXPECT_EQ(second.substr(0, 3 + 8 + 13), "IT+" + std::string("\0\0\0\0\0\0\0\5", 8) + whole_otid);
  EXPECT_EQ(text(interposed_resource(otid("tid-1", 7, 2), 5)).substr(0, 3), "IR+");
  EXPECT_EQ(first, text(imported_transaction(otid("tid-1", 7, 2), 0)));
  // A serial never makes the id of another otid's first import: the tid
  // that would follow those eight octets differs in its prefix.
  const std::string lookalike = std::string("\0\0\0\0\0\0\0\5", 8) + whole_otid;
  EXPECT_NE(second.substr(0, 24), text(imported_transaction(otid(lookalike, 7, 2))).substr(0, 24));
  EXPECT_NE(second.substr(24), first.substr(16));
  EXPECT_NE(second, text(imported_transaction(otid("tid-1", 7, 2), 6)));
}

}  // namespace
