// ZV_OTS_Vesk_UUID_Factory: the text of a new random UUID, one octet per
// character.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "factory/UUID_Factory.h"

namespace {

std::string text_of(const CORBA::OctetSeq& seq) {
  return std::string(reinterpret_cast<const char*>(seq.get_buffer()), seq.length());
}

std::string new_uuid() {
  CORBA::OctetSeq seq;
  ZV_OTS_Vesk_UUID_Factory::create_uuid(seq);
  return text_of(seq);
}

TEST(UUID_Factory, IsTheLowerCaseTextOfARandomVersion4Uuid) {
  // 8-4-4-4-12 lower-case hex digits; version 4; variant 10xx (8, 9, a, b).
  static const std::regex kForm(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    CORBA::OctetSeq seq;
    ZV_OTS_Vesk_UUID_Factory::create_uuid(seq);
    ASSERT_EQ(seq.length(), 36u);
    const std::string text = text_of(seq);
    ASSERT_TRUE(std::regex_match(text, kForm)) << text;
  }
}

// What was in the sequence is replaced, whatever its length; room reserved
// beforehand stays usable.
TEST(UUID_Factory, ReplacesTheSequencesContents) {
  CORBA::OctetSeq longer;
  longer.length(100);
  for (CORBA::ULong i = 0; i < 100; ++i) longer[i] = 'x';
  ZV_OTS_Vesk_UUID_Factory::create_uuid(longer);
  EXPECT_EQ(longer.length(), 36u);
  EXPECT_EQ(text_of(longer).find('x'), std::string::npos);

  CORBA::OctetSeq reserved(72);
  ZV_OTS_Vesk_UUID_Factory::create_uuid(reserved);
  EXPECT_EQ(reserved.length(), 36u);
  EXPECT_GE(reserved.maximum(), 72u);
}

// Distinct on every call, also from several threads at once.
TEST(UUID_Factory, EveryCallGivesANewOne) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(new_uuid());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
