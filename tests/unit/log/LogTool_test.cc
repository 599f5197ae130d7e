// ots-vesk-log (server/LogTool.h), run as an operator runs it: list and
// show on a folder left by a log, clear failures, and that it reads
// without changing anything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "log/FileDecisionLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using Record = ZV_OTS_Vesk_LogRecord;
using Type = ZV_OTS_Vesk_LogRecord::Type;

struct Result {
  std::optional<int> status;
  std::vector<std::string> out;
  std::string err;
};

Result run(const ZV_Test::TempDir& tmp, const std::vector<std::string>& args) {
  const std::string err_file = tmp.file("tool.err");
  Result r;
  {
    ZV_Test::ChildProcess p(ZV_Test::program_path("ots-vesk-log"), args, err_file);
    while (std::optional<std::string> line = p.read_line(std::chrono::seconds(30))) {
      r.out.push_back(*line);
    }
    r.status = p.wait(std::chrono::seconds(30));
  }
  r.err = ZV_Test::read_file(err_file);
  return r;
}

bool has_line(const Result& r, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& l : r.out) {
    if (std::regex_match(l, re)) return true;
  }
  return false;
}

class LogToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log log({m_dir});
    log.open();
    for (const auto& [type, key, payload] :
         std::vector<std::tuple<Type, std::string, std::string>>{
             {Type::decision_commit, std::string("\x01\xab", 2), "IOR:0001"},
             {Type::prepared, "B", "superior"},
             {Type::heuristic, std::string("\x01\xab", 2), std::string("h\x00z", 3)},
             {Type::decision_commit, "C", ""}}) {
      Record r;
      r.type = type;
      r.key = key;
      r.payload = payload;
      log.force(r);
    }
    Record end;
    end.type = Type::end;
    end.key = "C";
    log.append(end);
  }

  ZV_Test::TempDir m_tmp;
  std::string m_dir = m_tmp.file("log");
};

TEST_F(LogToolTest, ListsTheTransactionsWithoutAnEndOldestFirst) {
  const Result r = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
  ASSERT_EQ(r.out.size(), 4u);
  EXPECT_EQ(r.out[0], "KEY TYPE AGE RECORDS");
  EXPECT_TRUE(std::regex_match(r.out[1], std::regex("01ab heuristic [0-9]+s 2"))) << r.out[1];
  EXPECT_TRUE(std::regex_match(r.out[2], std::regex("42 prepared [0-9]+s 1"))) << r.out[2];
  EXPECT_EQ(r.out[3], "2 transactions without an end record");
}

TEST_F(LogToolTest, ShowsEveryRecordOfOneTransaction) {
  const Result r = run(m_tmp, {"show", m_dir, "01AB"});
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z";
  EXPECT_TRUE(has_line(r, "segment-000001\\.log offset 0 decision_commit " + time + " 8 bytes"));
  EXPECT_TRUE(has_line(r, "  hex  494f523a30303031"));
  EXPECT_TRUE(has_line(r, "  text IOR:0001"));
  EXPECT_TRUE(has_line(r, "segment-000001\\.log offset [0-9]+ heuristic " + time + " 3 bytes"));
  EXPECT_TRUE(has_line(r, "  text h\\.z"));
  // An ended transaction's records are shown while its segment is kept.
  EXPECT_EQ(run(m_tmp, {"show", m_dir, "43"}).status, std::optional<int>(0));
}

TEST_F(LogToolTest, FailsClearlyAndChangesNothing) {
  const std::string seg = m_dir + "/" + Log::segment_name(1);
  std::filesystem::resize_file(seg, std::filesystem::file_size(seg) - 3);  // a torn end
  const auto size = std::filesystem::file_size(seg);
  const std::string epoch = ZV_Test::read_file(m_dir + "/EPOCH");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"show", m_dir, "0g"}, 2, "KEY must be hex"},
      {{"show", m_dir, "ffff"}, 1, "no record with key ffff"},
      {{"list", m_tmp.file("missing")}, 1, "cannot list the folder"},
      {{}, 2, "subcommand"},
      {{"list"}, 2, "DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = run(m_tmp, c.args);
    EXPECT_EQ(r.status, std::optional<int>(c.status));
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(run(m_tmp, {"list", m_dir}).status, std::optional<int>(0));
  EXPECT_EQ(std::filesystem::file_size(seg), size);
  EXPECT_EQ(ZV_Test::read_file(m_dir + "/EPOCH"), epoch);
  // Refused while a log has the folder open.
  Log log({m_dir});
  log.open();
  const Result r = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(r.status, std::optional<int>(1));
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

}  // namespace
