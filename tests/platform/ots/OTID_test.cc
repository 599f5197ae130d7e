// Comparing, hashing and printing otids, and generating UUID texts.
#include <gtest/gtest.h>

#include <CosTransactions.hh>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ots/OTID.h"

namespace {

// An otid with this formatID prints without a format suffix in the readable form, while format
// 0x10 adds "@0x00000010".
constexpr CORBA::Long kServiceFormat = 0x5A56454B;
const std::string kUuid = "9f1c2e4a-7b3d-4c5e-8f60-1a2b3c4d5e6f";

// Copies the text octet by octet, embedded zeros included. The sequence gets its length before it
// is indexed. bqual_length is stored as given, not checked against the tid, so cases can ask for
// impossible values such as 4 for "abc".
CosTransactions::otid_t otid(CORBA::Long format, const std::string& tid, CORBA::Long bqual_length) {
  CosTransactions::otid_t o;
  o.formatID = format;
  o.bqual_length = bqual_length;
  o.tid.length(static_cast<CORBA::ULong>(tid.size()));
  for (std::size_t i = 0; i < tid.size(); ++i) {
    o.tid[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(tid[i]);
  }
  return o;
}

TEST(OTID, EqualsComparesFormatQualifierLengthAndEveryTidOctet) {
  const CosTransactions::otid_t base = otid(kServiceFormat, kUuid + "ZV", 2);
  struct Case {
    const char* label;
    CosTransactions::otid_t other;
    bool equal;
  };
  // Each unequal case changes one thing about the base, whose tid is 36 octets of UUID followed by
  // the two-octet qualifier "ZV".
  const Case cases[] = {
      {"the same", otid(kServiceFormat, kUuid + "ZV", 2), true},
      {"another formatID", otid(1, kUuid + "ZV", 2), false},
      {"another bqual_length", otid(kServiceFormat, kUuid + "ZV", 3), false},
      {"a shorter tid", otid(kServiceFormat, kUuid + "Z", 2), false},
      {"a longer tid", otid(kServiceFormat, kUuid + "ZVX", 2), false},
      {"one octet differs", otid(kServiceFormat, kUuid + "ZW", 2), false},
      {"the first octet differs", otid(kServiceFormat, "0" + kUuid.substr(1) + "ZV", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZV_OTS_OTID::equals(base, c.other), c.equal);
    // Asked in both directions, since a comparison that ran over one side's length only could miss
    // a longer tid.
    EXPECT_EQ(ZV_OTS_OTID::equals(c.other, base), c.equal);
    if (c.equal) {
      EXPECT_EQ(ZV_OTS_OTID::hash(base), ZV_OTS_OTID::hash(c.other));
    } else {
      // Equal otids must hash alike; unequal ones may collide in general, so this holds for these
      // fixed values, and a new case could collide by chance.
      EXPECT_NE(ZV_OTS_OTID::hash(base), ZV_OTS_OTID::hash(c.other));
    }
  }
  EXPECT_TRUE(ZV_OTS_OTID::equals(otid(0, "", 0), otid(0, "", 0)));
  EXPECT_EQ(ZV_OTS_OTID::hash(otid(0, "", 0)), ZV_OTS_OTID::hash(otid(0, "", 0)));
}

TEST(OTID, PrintsAPrintableTidReadablyAndAnyOtherInHex) {
  struct Case {
    CosTransactions::otid_t otid;
    std::string text;
  };
  // The last bqual_length octets are set off by a slash: 38 - 2 = 36 gives the UUID, "/", "ZV".
  // The hex form "format:tid:bqual_length" is expected for unprintable octets, a slash within the
  // tid, a qualifier length that is negative or exceeds the tid, and an empty tid.
  const Case cases[] = {
      {otid(kServiceFormat, kUuid + "ZV", 2), kUuid + "/ZV"},
      {otid(kServiceFormat, kUuid, 0), kUuid},
      {otid(0x10, kUuid + "ZV", 2), kUuid + "/ZV@0x00000010"},
      {otid(kServiceFormat, std::string("\x01\xff", 2) + "ZV", 2), "0x5a56454b:01ff5a56:2"},
      {otid(kServiceFormat, "a/b", 1), "0x5a56454b:612f62:1"},
      {otid(kServiceFormat, "abc", 4), "0x5a56454b:616263:4"},
      {otid(-1, "abc", -1), "0xffffffff:616263:-1"},
      {otid(kServiceFormat, "", 0), "0x5a56454b::0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZV_OTS_OTID::to_string(c.otid), c.text);
    CORBA::String_var text = ZV_OTS_otid_to_string(c.otid);
    EXPECT_EQ(std::string(text.in()), c.text);
  }
}

TEST(OTID, GeneratesDistinctRandomUuidTexts) {
  // The fixed 4 is the UUID version, and [89ab] holds the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start, so it never reallocates, and each thread appends only to its
  // own list without a lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        // 36 characters and the terminating zero.
        char text[37];
        // A failed generation adds nothing, so the size check after the join reveals it.
        if (ZV_OTS::generate_uuid_text(text)) made[t].emplace_back(text);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : made) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    for (const std::string& text : list) {
      EXPECT_EQ(text.size(), 36u);
      EXPECT_TRUE(std::regex_match(text, form)) << text;
      distinct.insert(text);
    }
  }
  // A set drops duplicates, so any repeat among the 4 * 500 texts leaves fewer than 2000.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
