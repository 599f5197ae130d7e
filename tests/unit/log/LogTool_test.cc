// ots-vesk-log (server/LogTool.h), run as an operator runs it: list and
// show on a folder left by a log, clear failures, and that it reads
// without changing anything; forget-heuristic clearing heuristics, ending
// what nothing else keeps, and refusing with nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "log/FileDecisionLog.h"
#include "plugin/DecisionLogRecorder.h"
#include "plugin/HeuristicRecord.h"
#include "plugin/RecoveredLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using Record = ZV_OTS_Vesk_LogRecord;
using Type = ZV_OTS_Vesk_LogRecord::Type;

// The outcome of one run of the tool. The status is optional so that a run without an exit code
// compares unequal to any expected number instead of passing for 0.
struct Result {
  std::optional<int> status;
  std::vector<std::string> out;
  std::string err;
};

// Runs the real program with the given arguments and collects what it printed. Standard error goes
// to a file in the test's temporary folder, beside the log folder and not in it, so the capture
// never shows up when a test compares the log folder's files.
Result run(const ZV_Test::TempDir& tmp, const std::vector<std::string>& args) {
  const std::string err_file = tmp.file("tool.err");
  Result r;
  {
    ZV_Test::ChildProcess p(ZV_Test::program_path("ots-vesk-log"), args, err_file);
    // Output is read to its end before the exit is waited for. The 30 seconds limit each read and
    // then the wait, not the run as a whole.
    while (std::optional<std::string> line = p.read_line(std::chrono::seconds(30))) {
      r.out.push_back(*line);
    }
    r.status = p.wait(std::chrono::seconds(30));
  }
  // Read only after the block has destroyed the child process object, when the tool has nothing
  // more to write.
  r.err = ZV_Test::read_file(err_file);
  return r;
}

// The pattern has to match a whole line, not a part of it: the two leading spaces of an indented
// line count, and a literal dot must be escaped.
bool has_line(const Result& r, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& l : r.out) {
    if (std::regex_match(l, re)) return true;
  }
  return false;
}

// Leaves a closed log of five records over three transactions. In the tool's hex, the key of bytes
// 01 ab is 01ab with a decision and a heuristic, "B" is 42 with a prepared record, and "C" is 43
// with a decision and an end. Tests count on these numbers and this order, so a record added here
// changes their expected rows and offsets.
class LogToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is a local, so it is closed when SetUp returns. The tool refuses a folder that a log
    // has open, so keeping it as a member would make each run fail.
    Log log({m_dir});
    log.open();
    // Byte strings are built with an explicit length where they need one: the payload h, zero, z
    // would otherwise stop at its zero byte and be 1 byte long instead of 3.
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
    // Appended, not forced, yet it has to be in the file once the log is closed: the salvage test
    // finds five records, this one included.
    log.append(end);
  }

  ZV_Test::TempDir m_tmp;
  // Initialised from m_tmp, so it must stay declared after it; members are initialised in order of
  // declaration.
  std::string m_dir = m_tmp.file("log");
};

TEST_F(LogToolTest, ListsTheTransactionsWithoutAnEndOldestFirst) {
  const Result r = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
  // Five lines: the header, the row for 01ab, its heuristic, the row for 42 and the total. 43 has
  // no row because it has an end record.
  ASSERT_EQ(r.out.size(), 5u);
  EXPECT_EQ(r.out[0], "KEY TYPE AGE RECORDS");
  // The age depends on the clock, so only its form is checked. The last column counts the decision
  // and the heuristic, hence 2.
  EXPECT_TRUE(std::regex_match(r.out[1], std::regex("01ab heuristic [0-9]+s 2"))) << r.out[1];
  // Its heuristic, under it: a payload that is not a heuristic record's.
  EXPECT_EQ(r.out[2], "  heuristic unreadable (3 bytes)");
  EXPECT_TRUE(std::regex_match(r.out[3], std::regex("42 prepared [0-9]+s 1"))) << r.out[3];
  EXPECT_EQ(r.out[4], "2 transactions without an end record");
}

TEST_F(LogToolTest, ShowsEveryRecordOfOneTransaction) {
  // The key is given in capitals although the tool prints 01ab: hex digits are accepted in either
  // case.
  const Result r = run(m_tmp, {"show", m_dir, "01AB"});
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z";
  EXPECT_TRUE(has_line(r, "segment-000001\\.log offset 0 decision_commit " + time + " 8 bytes"));
  // The eight payload bytes in hex: 49 4f 52 3a is "IOR:" and 30 30 30 31 is "0001".
  EXPECT_TRUE(has_line(r, "  hex  494f523a30303031"));
  EXPECT_TRUE(has_line(r, "  text IOR:0001"));
  EXPECT_TRUE(has_line(r, "segment-000001\\.log offset [0-9]+ heuristic " + time + " 3 bytes"));
  // The payload's zero byte is shown as a dot in the text form; the pattern escapes the dot so
  // that no other character will do.
  EXPECT_TRUE(has_line(r, "  text h\\.z"));
  // An ended transaction's records are shown while its segment is kept.
  EXPECT_EQ(run(m_tmp, {"show", m_dir, "43"}).status, std::optional<int>(0));
}

TEST_F(LogToolTest, FailsClearlyAndChangesNothing) {
  const std::string seg = m_dir + "/" + Log::segment_name(1);
  // Cuts into the last record, the end of "C". Unlike damage between good records, which the
  // salvage test shows being refused, an incomplete last record does not stop list: it still exits
  // with 0 below.
  std::filesystem::resize_file(seg, std::filesystem::file_size(seg) - 3);  // a torn end
  // Measured after the cut, so that a tool which trimmed the torn record away would be noticed.
  const auto size = std::filesystem::file_size(seg);
  const std::string epoch = ZV_Test::read_file(m_dir + "/EPOCH");
  // Status 2 is for a command line that cannot be used, such as a key with a "g" or an absent DIR;
  // status 1 is for a well-formed request that the folder cannot satisfy.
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
  // Opened only after the size and EPOCH comparisons, so that those measure what the tool did and
  // not what opening a log may do.
  log.open();
  const Result r = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(r.status, std::optional<int>(1));
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

// A folder with a transaction in each state forget-heuristic meets.
// salvage on a segment with a damaged record between good ones: it says
// what it would drop and changes nothing, then with --write keeps the good
// records byte for byte and the damaged file aside, so that the log opens;
// it refuses while a log has the folder.
TEST_F(LogToolTest, SalvageKeepsTheGoodRecordsOfADamagedSegment) {
  const std::vector<Log::Found> found = Log::read_all(m_dir);
  ASSERT_EQ(found.size(), 5u);
  // Records follow one another in the order written, so found[1] is the prepared record of "B",
  // and the offset of found[2] is where the damaged one stops.
  const std::uint64_t bad = found[1].offset, next = found[2].offset;
  const std::string segment = m_dir + "/segment-000001.log";
  std::string bytes = ZV_Test::read_file(segment);
  // Flipping one bit is certain to change the byte whatever it held, and leaves the file's length
  // and the later offsets as they were.
  bytes[bad + 12] ^= 0x40;  // inside the prepared record's body
  m_tmp.write("log/segment-000001.log", bytes);
  const Result refused = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(refused.status, std::optional<int>(1));
  EXPECT_NE(refused.err.find("damaged record at offset " + std::to_string(bad)), std::string::npos)
      << refused.err;

  // The range is half open: it starts at the damaged record and stops at the first byte of the
  // next good one, so the byte count is the plain difference.
  const std::string range = std::to_string(bad) + "-" + std::to_string(next) + " (" +
                            std::to_string(next - bad) + " bytes)";
  const Result dry = run(m_tmp, {"salvage", m_dir});
  EXPECT_EQ(dry.status, std::optional<int>(0)) << dry.err;
  ASSERT_FALSE(dry.out.empty());
  EXPECT_EQ(dry.out[0], "segment-000001.log: would drop bytes " + range + "; keeps 4 records");
  EXPECT_EQ(ZV_Test::read_file(segment), bytes);
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/damaged"));

  {
    // A separate folder is used so that m_dir stays exactly as the dry run left it for the real
    // salvage below.
    Log running({m_tmp.file("other")});
    running.open();
    const Result in_use = run(m_tmp, {"salvage", "--write", m_tmp.file("other")});
    EXPECT_EQ(in_use.status, std::optional<int>(1));
    EXPECT_NE(in_use.err.find("in use"), std::string::npos) << in_use.err;
  }

  const Result done = run(m_tmp, {"salvage", "--write", m_dir});
  EXPECT_EQ(done.status, std::optional<int>(0)) << done.err;
  ASSERT_EQ(done.out.size(), 1u);
  const std::string prefix = "segment-000001.log: dropped bytes " + range +
                             "; kept 4 records; the damaged file is now ";
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test. What follows the prefix is the path of the file set aside.
  ASSERT_EQ(done.out[0].rfind(prefix, 0), 0u) << done.out[0];
  const std::string moved = done.out[0].substr(prefix.size());
  EXPECT_EQ(moved.rfind(m_dir + "/damaged/segment-000001.log.", 0), 0u) << moved;
  EXPECT_EQ(ZV_Test::read_file(moved), bytes);
  // The new segment is the old bytes with the range cut out and nothing rewritten, so the later
  // records move down by next - bad bytes.
  EXPECT_EQ(ZV_Test::read_file(segment), bytes.substr(0, bad) + bytes.substr(next));

  // The prepared transaction's only record is gone; the rest is as it was.
  const Result listed = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(listed.status, std::optional<int>(0)) << listed.err;
  ASSERT_FALSE(listed.out.empty());
  EXPECT_EQ(listed.out.back(), "1 transaction without an end record");
  EXPECT_EQ(run(m_tmp, {"salvage", m_dir}).out,
            std::vector<std::string>{"no damaged record: nothing to salvage"});
  Log reopened({m_dir});
  // Four records were kept, but open returns only two: those of "C" are left out because its end
  // record survived the salvage.
  EXPECT_EQ(reopened.open().records.size(), 2u);  // 01ab's decision and heuristic
}

// Writes its payloads with the plugin's own encoders, so the tool can decode them, unlike the raw
// bytes in the other fixture. The keys are two printable characters, which the command line takes
// as hex: "d1" is 6431, "u1" is 7531.
class ForgetHeuristic : public ::testing::Test {
 protected:
  static std::string heuristic(const std::string& participant, const char* name) {
    ZV_OTS_Vesk_HeuristicRecord h;
    h.participant = participant;
    h.heuristic = name;
    h.reported_us = 1700000000000000;  // 2023-11-14T22:13:20Z
    return h.encode();
  }
  // The participants listed are those the decision has still to reach, so an empty list means that
  // delivery is complete.
  static std::string decision(const std::vector<std::string>& participants) {
    return ZV_OTS_Vesk_DecisionLogRecorder::payload(participants);
  }
  void SetUp() override {
    Log log({m_dir});
    log.open();
    // Order matters for "d1": its second decision, with no participants, replaces the first, which
    // leaves only the heuristics to keep the transaction.
    for (const auto& [type, key, payload] : std::vector<std::tuple<Type, std::string, std::string>>{
             // 6431: every participant has the decision; two heuristics keep it.
             {Type::decision_commit, "d1", decision({"IOR:a", "IOR:b"})},
             {Type::heuristic, "d1", heuristic("IOR:a", "HeuristicMixed")},
             {Type::heuristic, "d1", heuristic("IOR:b", "HeuristicHazard")},
             {Type::decision_commit, "d1", decision({})},
             // 7531: its decision has still to reach a participant.
             {Type::decision_commit, "u1", decision({"IOR:c", "IOR:d"})},
             {Type::heuristic, "u1", heuristic("IOR:c", "HeuristicRollback")},
             // 7231: a rollback's heuristic alone, from a participant whose
             // reference holds a terminal's escape.
             {Type::heuristic, "r1", heuristic("IOR:e\x1b[2J", "HeuristicCommit")},
             // 6e31: a decision, no heuristic; 6531: ended.
             {Type::decision_commit, "n1", decision({"IOR:f", "IOR:g"})},
             {Type::decision_commit, "e1", decision({"IOR:h", "IOR:i"})},
             {Type::end, "e1", ""}}) {
      Record r;
      r.type = type;
      r.key = key;
      r.payload = payload;
      log.force(r);
    }
  }
  // Reads the folder from disk again at each call and folds the records into transactions, so it
  // shows what the tool really wrote. It must be called while no log has the folder open.
  ZV_OTS_Vesk_RecoveredLog read() const {
    std::vector<Record> records;
    for (const auto& f : Log::read_all(m_dir)) records.push_back(f.record);
    return ZV_OTS_Vesk_RecoveredLog::read(records);
  }
  // The folder's files and their sizes.
  std::vector<std::pair<std::string, std::uintmax_t>> files() const {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
      out.emplace_back(e.path().filename().string(), e.file_size());
    }
    // A directory is iterated in no specified order, so two listings can be compared only once
    // sorted.
    std::sort(out.begin(), out.end());
    return out;
  }

  ZV_Test::TempDir m_tmp;
  std::string m_dir = m_tmp.file("log");
};

TEST_F(ForgetHeuristic, ClearsHeuristicsAndEndsWhatNothingElseKeeps) {
  const std::string time = "2023-11-14T22:13:20\\.000000Z";
  // Shown readably first, and a hostile reference harmlessly.
  Result listed = run(m_tmp, {"list", m_dir});
  EXPECT_TRUE(has_line(listed, "  heuristic HeuristicMixed at " + time + " from IOR:a"));
  EXPECT_TRUE(has_line(listed, "  heuristic HeuristicHazard at " + time + " from IOR:b"));
  // The escape byte comes out as a dot, so the rest, "[2J", is plain text and the terminal does
  // not act on it.
  EXPECT_TRUE(has_line(listed, "  heuristic HeuristicCommit at " + time + " from IOR:e\\.\\[2J"));
  const Result shown = run(m_tmp, {"show", m_dir, "6431"});
  EXPECT_TRUE(has_line(shown, "  heuristic HeuristicMixed at " + time + " from IOR:a"));

  // The last field says whether forgetting the heuristics leaves nothing to keep the transaction,
  // in which case the tool also ends it.
  const struct {
    const char* key;
    const char* says;
    bool ends;
  } cases[] = {
      {"6431", "forgot 2 heuristic outcomes of 6431; the transaction has ended", true},
      {"7531", "forgot 1 heuristic outcome of 7531; it stays without an end: its decision has "
               "still to reach a participant, or other records keep it", false},
      {"7231", "forgot 1 heuristic outcome of 7231; the transaction has ended", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Result r = run(m_tmp, {"forget-heuristic", m_dir, c.key});
    EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out, (std::vector<std::string>{c.says}));
    std::string key;
    // Turns the hex argument back into the raw key that the log uses: "6431" gives 0x64 and 0x31,
    // which is "d1".
    for (std::size_t i = 0; i + 1 < std::strlen(c.key); i += 2) {
      key.push_back(static_cast<char>(std::stoi(std::string(c.key + i, 2), nullptr, 16)));
    }
    const ZV_OTS_Vesk_RecoveredLog after = read();
    EXPECT_TRUE(after.heuristics_of(key).empty());
    EXPECT_EQ(after.live(key), !c.ends);
    // Once is enough: an ended one is gone, the other has nothing left.
    const Result again = run(m_tmp, {"forget-heuristic", m_dir, c.key});
    EXPECT_EQ(again.status, std::optional<int>(1));
  }
  // What is left: the decisions to re-drive, no heuristic.
  const ZV_OTS_Vesk_RecoveredLog left = read();
  EXPECT_TRUE(left.heuristics().empty());
  // "u1" lost its heuristic but keeps both participants, and "n1" was never touched. Losing either
  // would mean a decision that is no longer delivered.
  ASSERT_EQ(left.decisions().size(), 2u);
  EXPECT_EQ(left.decisions()[0].key, "u1");
  EXPECT_EQ(left.decisions()[0].participants, (std::vector<std::string>{"IOR:c", "IOR:d"}));
  EXPECT_EQ(left.decisions()[1].key, "n1");
  listed = run(m_tmp, {"list", m_dir});
  EXPECT_EQ(listed.out.back(), "2 transactions without an end record");
  EXPECT_FALSE(has_line(listed, "  heuristic .*"));
}

TEST_F(ForgetHeuristic, RefusesWithOneLineAndChangesNothing) {
  const auto before = files();
  // An ended transaction (6531) is refused in the same words as an unknown key, while 6e31 is live
  // and is refused for having no heuristic.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"forget-heuristic", m_dir, "ffff"}, 1,
       "ots-vesk-log: no transaction with key ffff without an end record in "},
      {{"forget-heuristic", m_dir, "6531"}, 1, "no transaction with key 6531 without an end record"},
      {{"forget-heuristic", m_dir, "6e31"}, 1,
       "ots-vesk-log: transaction 6e31 has no heuristic outcome to forget"},
      {{"forget-heuristic", m_dir, "zz"}, 2, "KEY must be hex"},
      {{"forget-heuristic", m_dir}, 2, "KEY"},
      {{"forget-heuristic", m_tmp.file("missing"), "6431"}, 1, "cannot list the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = run(m_tmp, c.args);
    EXPECT_EQ(r.status, std::optional<int>(c.status));
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // Only failures with status 1 are held to a single line on standard error; usage errors are
    // left free to print more.
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // Compared before the log below is opened, since this must show the effect of the refused runs
  // alone.
  EXPECT_EQ(files(), before);

  // A service owns the log: refused, and its heuristics are still there
  // once it has gone.
  {
    Log log({m_dir});
    log.open();
    const Result r = run(m_tmp, {"forget-heuristic", m_dir, "6431"});
    EXPECT_EQ(r.status, std::optional<int>(1));
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  }
  // The block above has closed the log by now, which reading the folder requires. Both heuristics
  // of "d1" are expected, so the refused run forgot neither.
  EXPECT_EQ(read().heuristics_of("d1").size(), 2u);
}

}  // namespace
