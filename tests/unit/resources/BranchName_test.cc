// BranchName: the gids of two-phase database branches, made and read back,
// and the names read from a database or an object key that are refused.
#include "resources/BranchName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZV_Resources::BranchName;

TEST(BranchName, MakesTheFormThatRecoveryParsersReadAndReadsItBack) {
  struct Case {
    std::int32_t format;
    std::string tid, node, epoch, branch, gid;
  };
  // A gid is the decimal format id, the base64 tid and the base64 of node/epoch/branch, joined by
  // underscores: "bm9kZS83L2E=" is "node/7/a". An empty branch still leaves its slash, as in
  // "n/e/".
  const std::vector<Case> cases = {
      {0x5a56454b, "tx-1", "node", "7", "a", "1515603275_dHgtMQ==_bm9kZS83L2E="},
      {0, std::string("\0\xff\x01", 3), "n", "e", "", "0_AP8B_bi9lLw=="},
      {-1, "abc", "n", "1", "b", "-1_YWJj_bi8xL2I="},
  };
  // The literal gid pins the format; a round trip alone would pass if make and parse shared a
  // mistake.
  for (const Case& c : cases) {
    std::optional<BranchName> made = BranchName::make(c.format, c.tid, c.node, c.epoch, c.branch);
    ASSERT_TRUE(made) << c.gid;
    EXPECT_EQ(made->gid(), c.gid);
    std::optional<BranchName> read = BranchName::parse(c.gid);
    ASSERT_TRUE(read) << c.gid;
    EXPECT_EQ(read->format_id(), c.format);
    EXPECT_EQ(read->tid(), c.tid);
    EXPECT_EQ(read->node(), c.node);
    EXPECT_EQ(read->epoch(), c.epoch);
    EXPECT_EQ(read->branch(), c.branch);
  }
}

TEST(BranchName, TheLongestNamesStayUnderPostgresLimit) {
  const std::string tid(BranchName::max_tid, '\xee');
  // The two slashes and a one-character epoch and branch take the other 4 bytes, so node + "x"
  // below comes to max_bqual + 1.
  const std::string node(BranchName::max_bqual - 4, 'n');
  // INT32_MIN has the longest decimal form of a 32-bit format id, 11 characters.
  std::optional<BranchName> made = BranchName::make(INT32_MIN, tid, node, "1", "");
  ASSERT_TRUE(made);
  EXPECT_LT(made->gid().size(), 200u);
  EXPECT_TRUE(BranchName::parse(made->gid()));
  EXPECT_FALSE(BranchName::make(1, tid + "x", "n", "1", "a"));
  EXPECT_FALSE(BranchName::make(1, "t", node + "x", "1", "a"));
}

TEST(BranchName, RefusesWhatItCannotMakeAgain) {
  // Most entries are small departures from "1_dHg=_bi8xL2E=", which is format 1, tid "tx" and
  // "n/1/a"; "bi8x" is only "n/1", and "LzEvYQ==" is "/1/a".
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"bad parts", {"", "1", "1_dHg=", "1_dHg=_bi8xL2E=_x", "_dHg=_bi8xL2E="}},
      {"bad format", {"x_dHg=_bi8xL2E=", "99999999999_dHg=_bi8xL2E=", "-_dHg=_bi8xL2E="}},
      {"bad base64", {"1_dHg_bi8xL2E=", "1_d=g=_bi8xL2E=", "1_dHg=_bi8xL2E", "1_*Hg=_bi8xL2E="}},
      {"quotes and spaces", {"1_dHg=_bi8xL2E=' OR '1", "1_dHg=_bi8x L2E=", "1_dHg=\n_bi8xL2E="}},
      {"not three bqual parts", {"1_dHg=_bi8x", "1_dHg=_bi8xL2EvYg=="}},
      {"empty node", {"1_dHg=_LzEvYQ=="}},
      {"empty tid", {"1__bi8xL2E="}},
      {"too long", {std::string(200, '1')}},
  };
  for (const auto& [why, gids] : refused) {
    for (const std::string& gid : gids) EXPECT_FALSE(BranchName::parse(gid)) << why << ": " << gid;
  }
  // Non-canonical padding bits: base64 that decodes, but not the one spelling.
  EXPECT_FALSE(BranchName::parse("1_dHh=_bi8xL2E="));
}

TEST(BranchName, Base64RoundTrips) {
  // Lengths 1, 2 and 3 cover both paddings and none; the others cover zero bytes and bytes above
  // 0x7f.
  for (const std::string& s : {std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("\0\0\0\0", 4), std::string(100, '\x80')}) {
    EXPECT_EQ(BranchName::unbase64(BranchName::base64(s)), s);
  }
}

}  // namespace
