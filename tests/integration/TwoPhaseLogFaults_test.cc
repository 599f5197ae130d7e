// The decision log's failures under the real daemon, with the participants
// of its transactions in the test's process: a torn last record, a damaged
// byte in the middle, a folder that cannot be written, a disk that fills up
// and a sync that fails. Each case checks what the daemon prints and exits
// with, what clients and participants are told, and that after a restart
// no prepared participant is left without the outcome the log holds.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogFaultFixture.h"
#include "tests/support/PreloadedFaults.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TmpfsMount.h"
#include "tests/support/preload/LogFaultPreload.h"

namespace {

using namespace ZV_Test;
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using std::chrono::seconds;

const std::string kSegment = "segment-000001.log";
const std::string kNotDurable = "TRANSACTION_ROLLEDBACK 0x5a560a03 COMPLETED_YES";
const std::string kNothingLive = "0 transactions without an end record";
constexpr int kDecisionLogFenced = 221;

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(m_name); }

 private:
  const char* m_name;
};

// The keys ots-vesk-log lists (its rows between the heading and the count).
std::set<std::string> listed_keys(const std::vector<std::string>& out) {
  std::set<std::string> keys;
  for (std::size_t i = 1; i + 1 < out.size(); ++i) keys.insert(out[i].substr(0, out[i].find(' ')));
  return keys;
}

// One frame of a segment, as decision_log_child prints it.
struct Frame {
  std::uint64_t offset = 0, end = 0;
  std::string type, key;
};

// The records open() gives back for the segment cut to `cut` bytes: every
// record of a transaction with a whole record and no whole end record, as
// "TYPE:KEY".
std::vector<std::string> live_after_cut(const std::vector<Frame>& frames, std::uint64_t cut) {
  std::set<std::string> ended;
  for (const Frame& f : frames) {
    if (f.end <= cut && f.type == "end") ended.insert(f.key);
  }
  std::vector<std::string> live;
  for (const Frame& f : frames) {
    if (f.end <= cut && !ended.count(f.key)) live.push_back(f.type + ":" + f.key);
  }
  return live;
}

// A copy of folder `from` at `to` whose segment is cut to `size` bytes.
void copy_cut(const std::string& from, const std::string& to, std::uint64_t size) {
  fs::copy(from, to, fs::copy_options::recursive);
  fs::resize_file(to + "/" + kSegment, size);
}

// ---------------------------------------------------------------------------
// A log as a crash leaves it: t1 committed and ended, then t2's decision
// forced and the daemon dead before it told anyone. Its one segment holds
// t1's decision, t1's end and t2's decision: a cut in t1's end is a
// decision whose end was torn off, a cut in t2's decision a decision that
// never became whole.
class TwoPhaseLogFaultsAfterACrash : public LogFaultFixture {
 protected:
  void SetUp() override {
    {
      ScopedEnv crash("ZV_OTS_VESK_CRASH_POINT", "decision_durable:2");
      start(log_dir);
    }
    t1 = commit_two("t1");
    ASSERT_EQ(t1.outcome, "ok");
    t2 = commit_two("t2");
    ASSERT_NE(t2.outcome, "ok");
    ASSERT_EQ(server().process().wait(seconds(20)), 86);  // the crash point's status
    ASSERT_EQ(calls_of("t2"), (Calls{"t2.a.prepare", "t2.b.prepare"}));
    frames = read_frames({"frames", log_dir});
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(frames[0].type + " " + frames[1].type + " " + frames[2].type,
              "decision_commit end decision_commit");
    ASSERT_EQ(frames[0].key, t1.key);
    ASSERT_EQ(frames[1].key, t1.key);
    ASSERT_EQ(frames[2].key, t2.key);
    size = fs::file_size(log_dir + "/" + kSegment);
    ASSERT_EQ(frames[2].end, size);
    log().clear();
  }

  // Runs decision_log_child with `args`: the frames it prints, and its
  // "cut" lines by cut in `cuts`.
  std::vector<Frame> read_frames(const std::vector<std::string>& args,
                                 std::map<std::uint64_t, std::string>* cuts = nullptr) {
    const Run child = run(program_path("decision_log_child"), args);
    EXPECT_EQ(child.status, 0) << (child.err.empty() ? "" : child.err[0]);
    std::vector<Frame> found;
    for (const std::string& line : child.out) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "frame") {
        Frame f;
        in >> f.offset >> f.end >> f.type >> f.key;
        found.push_back(f);
      } else if (word == "cut" && cuts) {
        std::uint64_t at = 0;
        in >> at;
        (*cuts)[at] = line;
      }
    }
    return found;
  }

  Transaction t1, t2;
  std::vector<Frame> frames;
  std::uint64_t size = 0;
};

// Every length the segment can be cut to, through the log's own open() in
// one process (decision_log_child): the torn end is dropped and cut off,
// and what open() gives back is every whole decision without a whole end.
TEST_F(TwoPhaseLogFaultsAfterACrash, EveryCutOfTheLastRecordsOpensAndKeepsOnlyWholeDecisions) {
  std::map<std::uint64_t, std::string> cut_lines;
  EXPECT_EQ(read_frames({"cuts", log_dir, dir.path()}, &cut_lines).size(), frames.size());
  ASSERT_EQ(cut_lines.size(), size + 1);
  for (std::uint64_t cut = 0; cut <= size; ++cut) {
    std::uint64_t whole = 0;
    for (const Frame& f : frames) {
      if (f.end <= cut) whole = f.end;
    }
    std::string expected = "cut " + std::to_string(cut) + " torn " + std::to_string(cut - whole) +
                           " live";
    for (const std::string& r : live_after_cut(frames, cut)) expected += " " + r;
    EXPECT_EQ(cut_lines[cut], expected);
  }
}

// The daemon itself on a sample of those cuts (the first byte and each
// field boundary of every frame, the middle of its payload, its last byte,
// and the whole segment): it starts every time, says how many decisions it
// found, commits exactly the whole ones, ends them, and answers the others'
// participants that their transaction rolled back.
TEST_F(TwoPhaseLogFaultsAfterACrash, TheDaemonStartsAtEachSampledCutAndRedrivesOnlyWholeDecisions) {
  std::set<std::uint64_t> sample{size};
  for (const Frame& f : frames) {
    const std::uint64_t key_end = f.offset + 21 + f.key.size() / 2;
    for (std::uint64_t at : {f.offset, f.offset + 1, f.offset + 4, f.offset + 8, f.offset + 9,
                             f.offset + 17, f.offset + 21, key_end, (key_end + f.end) / 2, f.end - 1}) {
      if (at <= f.end) sample.insert(at);
    }
  }
  Transaction* by_key[] = {&t1, &t2};
  for (const std::uint64_t cut : sample) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size));
    const std::string copy = dir.file("cut-" + std::to_string(cut));
    copy_cut(log_dir, copy, cut);
    std::set<std::string> redriven;
    for (const std::string& r : live_after_cut(frames, cut)) redriven.insert(r.substr(r.find(':') + 1));
    log().clear();
    start(copy);
    EXPECT_EQ(found_at_start(), static_cast<long>(redriven.size()));
    Calls expected;
    for (Transaction* t : by_key) {
      if (redriven.count(t->key)) {
        EXPECT_TRUE(eventually([&] {
          return count(t->name + ".a.commit") == 1 && count(t->name + ".b.commit") == 1;
        }));
        // Once every participant has it the decision is ended, and the log
        // no longer answers for it.
        EXPECT_TRUE(eventually([&] { return replay(*t) == "StatusRolledBack"; }));
        expected.push_back(t->name + ".a.commit");
        expected.push_back(t->name + ".b.commit");
      } else {
        // Presumed abort: no whole decision, or one that had ended.
        EXPECT_EQ(replay(*t), "StatusRolledBack");
      }
    }
    EXPECT_EQ(server().stop(SIGTERM), 0);
    Calls calls = log().calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, expected);
    const Run listed = tool({"list", copy});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.empty() ? "" : listed.out.back(), kNothingLive);
  }
}

// One byte changed in a record with good records after it: the daemon does
// not start, with one line naming the segment and the offset, exit status
// 1 and no ready line, and leaves the log as it was; ots-vesk-log refuses
// it with the same words.
TEST_F(TwoPhaseLogFaultsAfterACrash, ADamagedRecordBeforeGoodOnesStopsTheStartWithOneLine) {
  const struct {
    const char* what;
    std::size_t frame;
    std::uint64_t at;  // from the frame's start (log/LogFormat.h)
  } cases[] = {
      {"t1's decision, its checksum", 0, 1},
      {"t1's decision, a byte of its participants", 0, (frames[0].end - frames[0].offset) / 2},
      {"t1's end, its type", 1, 8},
      {"t1's end, its length", 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir.file("flip-" + std::to_string(c.frame) + "-" + std::to_string(c.at));
    copy_cut(log_dir, copy, size);
    const std::string segment = copy + "/" + kSegment;
    {
      std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(frames[c.frame].offset + c.at));
      char b = 0;
      f.get(b);
      f.seekp(static_cast<std::streamoff>(frames[c.frame].offset + c.at));
      f.put(static_cast<char>(b ^ 0x20));
    }
    const std::string before = read_file(segment);
    const std::string damage = kSegment + ": damaged record at offset " +
                               std::to_string(frames[c.frame].offset) +
                               " (a good record follows at offset " +
                               std::to_string(frames[c.frame + 1].offset) + "); refusing to start";
    const Run daemon = start_refused(copy);
    EXPECT_EQ(daemon.status, 1);
    EXPECT_EQ(daemon.out, Calls{});  // no ready line
    EXPECT_EQ(daemon.err,
              Calls{"ots-vesk-server: cannot start: decision log " + copy + ": " + damage});
    EXPECT_EQ(read_file(segment), before);
    const Run listed = tool({"list", copy});
    EXPECT_EQ(listed.status, 1);
    ASSERT_EQ(listed.err.size(), 1u);
    EXPECT_NE(listed.err[0].find(damage), std::string::npos) << listed.err[0];
    // The operator salvages the good records; the daemon then starts.
    EXPECT_EQ(tool({"salvage", "--write", copy}).status, 0);
    start(copy);
    EXPECT_EQ(server().stop(SIGTERM), 0);
  }
}

// ---------------------------------------------------------------------------
// A log folder the daemon cannot use at start: it does not start, with one
// line that names the folder and says why, exit status 1 and no ready line.
class StartRefusal;
struct RefusalCase {
  const char* name;
  // Readies the folder; returns the path to give --log ("" after a skip).
  std::string (StartRefusal::*ready)();
  const char* says;    // what the line says after "decision log PATH: "
  const char* reason;  // and the system's reason in it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartRefusal : public LogFaultFixture, public ::testing::WithParamInterface<RefusalCase> {
 public:
  std::string plain_file() { return dir.write("decisions", "not a folder\n"); }
  std::string below_a_plain_file() { return plain_file() + "/log"; }
  // A log of an earlier run, kept on a file system that is read-only now.
  std::string read_only_file_system() {
    disk = std::make_unique<TmpfsMount>(dir.file("disk"), 1 << 20);
    if (!disk->mounted()) {
      skip(disk->error());
      return "";
    }
    const std::string log = disk->dir() + "/log";
    earlier_run(log);
    EXPECT_TRUE(disk->read_only(true)) << disk->error();
    return log;
  }
  // Permission bits bind every user but root.
  std::string folder_without_write_permission() {
    if (geteuid() == 0) {
      skip("root writes whatever the folder's mode says");
      return "";
    }
    earlier_run(log_dir);
    ::chmod(log_dir.c_str(), 0500);
    return log_dir;
  }
  std::string fsync_fails() { return preload_failing("fsync", "EIO"); }
  std::string disk_full() { return preload_failing("write", "ENOSPC"); }
  // The folder of a running daemon, through a symbolic link.
  std::string held_by_a_running_daemon() {
    // Another node's daemon: the log's own lock refuses the second one.
    const std::string refused = node;
    node = unique_node_name("node-holder");
    start(log_dir);
    node = refused;
    const std::string alias = dir.file("alias");
    EXPECT_EQ(::symlink(log_dir.c_str(), alias.c_str()), 0);
    return alias;
  }

 protected:
  void TearDown() override {
    if (::access(log_dir.c_str(), F_OK) == 0) ::chmod(log_dir.c_str(), 0755);
  }
  // Notes why the case cannot run here; the test body then skips it.
  void skip(const std::string& why) { skipped = why; }
  void earlier_run(const std::string& log) {
    start(log);
    EXPECT_EQ(commit_two("earlier").outcome, "ok");
    EXPECT_EQ(server().stop(SIGTERM), 0);
  }
  std::string preload_failing(const char* call, const char* error) {
    faults = std::make_unique<PreloadedFaults>(log_dir, PreloadedFaults::Plan{call, 0, error},
                                               dir.file("counts"));
    return log_dir;
  }

  std::unique_ptr<TmpfsMount> disk;
  std::unique_ptr<PreloadedFaults> faults;
  std::string skipped;
};

TEST_P(StartRefusal, OneLineNamingTheFolderExitStatusOneNoReadyLine) {
  const RefusalCase& c = GetParam();
  const std::string log = (this->*c.ready)();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_FALSE(log.empty());
  const Run daemon = start_refused(log);
  EXPECT_EQ(daemon.status, 1);
  EXPECT_EQ(daemon.out, Calls{});
  ASSERT_EQ(daemon.err.size(), 1u) << ::testing::PrintToString(daemon.err);
  const std::string head = "ots-vesk-server: cannot start: decision log " + log + ": ";
  EXPECT_EQ(daemon.err[0].substr(0, head.size()), head) << daemon.err[0];
  EXPECT_NE(daemon.err[0].find(c.says, head.size()), std::string::npos) << daemon.err[0];
  EXPECT_NE(daemon.err[0].find(c.reason, head.size()), std::string::npos) << daemon.err[0];
}

INSTANTIATE_TEST_SUITE_P(
    TwoPhaseLogFaults, StartRefusal,
    ::testing::Values(
        RefusalCase{"PlainFile", &StartRefusal::plain_file,
                    "cannot write in the folder (creating ", "/LOCK): Not a directory"},
        RefusalCase{"BelowAPlainFile", &StartRefusal::below_a_plain_file,
                    "cannot create the folder", ": Not a directory"},
        RefusalCase{"ReadOnlyFileSystem", &StartRefusal::read_only_file_system,
                    "cannot write in the folder (creating ", "/LOCK): Read-only file system"},
        RefusalCase{"NoWritePermission", &StartRefusal::folder_without_write_permission,
                    "cannot write ", "Permission denied"},
        RefusalCase{"FsyncFails", &StartRefusal::fsync_fails,
                    "cannot write ", "/EPOCH.tmp: Input/output error"},
        RefusalCase{"DiskFull", &StartRefusal::disk_full,
                    "cannot write ", "/EPOCH.tmp: No space left on device"},
        RefusalCase{"HeldByARunningDaemon", &StartRefusal::held_by_a_running_daemon,
                    "in use: ", "another process, or another open log in this process, holds LOCK"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A log that fences while the daemon runs. What every client and
// participant must see: the transaction whose forced write failed is not
// reported committed (HeuristicHazard) and its participants are told
// nothing, and asking they hear that the outcome is not known yet; every
// later two-phase commit rolls back with DECISION_NOT_DURABLE; one-phase
// commits, and two-phase ones with a single updating resource, go on.
class FencedLog : public LogFaultFixture {
 protected:
  // Checks the fenced daemon's answers, `in_doubt` being the transaction
  // whose write failed (or null when an end record's flush failed first).
  void expect_fenced_answers(Transaction* in_doubt) {
    if (in_doubt) {
      EXPECT_EQ(in_doubt->outcome, "HeuristicHazard");
      EXPECT_EQ(calls_of(in_doubt->name), (Calls{in_doubt->name + ".a.prepare",
                                                 in_doubt->name + ".b.prepare"}));
      EXPECT_EQ(replay(*in_doubt), "StatusUnknown");
    }
    for (const char* name : {"n1", "n2"}) {
      const std::string n = name;
      EXPECT_EQ(commit_two(n).outcome, kNotDurable);
      EXPECT_EQ(calls_of(n), (Calls{n + ".a.prepare", n + ".a.rollback", n + ".b.prepare",
                                    n + ".b.rollback"}));
    }
    EXPECT_EQ(commit_one("p"), "ok");
    EXPECT_EQ(calls_of("p"), Calls{"p.one.commit_one_phase"});
    EXPECT_EQ(commit_two("r", CosTransactions::VoteReadOnly).outcome, "ok");
    EXPECT_EQ(calls_of("r"), (Calls{"r.a.commit", "r.a.prepare", "r.b.prepare"}));
    if (in_doubt) {
      EXPECT_EQ(calls_of(in_doubt->name).size(), 2u);  // still told nothing
    }
  }

  // After a restart on `log` whose stopped folder lists `live`: every
  // decision it holds is committed to both participants and ended, a
  // participant of `in_doubt` learns the outcome the log holds, and the log
  // takes new decisions.
  void expect_resolved_after_restart(const std::string& log, const std::set<std::string>& live,
                                     std::vector<Transaction*> transactions, Transaction* in_doubt) {
    std::map<std::string, long> commits_before;
    for (Transaction* t : transactions) commits_before[t->name] = count(t->name + ".a.commit");
    start(log);
    EXPECT_EQ(found_at_start(), static_cast<long>(live.size()));
    for (Transaction* t : transactions) {
      SCOPED_TRACE(t->name);
      const long before = commits_before[t->name];
      if (live.count(t->key)) {
        EXPECT_TRUE(eventually([&] {
          return count(t->name + ".a.commit") == before + 1 &&
                 count(t->name + ".b.commit") == before + 1;
        }));
        EXPECT_TRUE(eventually([&] { return replay(*t) == "StatusRolledBack"; }));  // ended
      } else {
        EXPECT_EQ(replay(*t), "StatusRolledBack");
        EXPECT_EQ(count(t->name + ".a.commit"), before);
      }
    }
    if (in_doubt && !live.count(in_doubt->key)) {
      EXPECT_EQ(calls_of(in_doubt->name), (Calls{in_doubt->name + ".a.prepare",
                                                 in_doubt->name + ".b.prepare"}));
    }
    EXPECT_EQ(commit_two("after").outcome, "ok");
    EXPECT_EQ(server().stop(SIGTERM), 0);
    const Run listed = tool({"list", log});
    EXPECT_EQ(listed.out.empty() ? "" : listed.out.back(), kNothingLive);
  }

  // The daemon said once, with the reason, that the log of `log` fenced.
  void expect_fence_reported(const std::string& log, const std::string& reason) {
    ASSERT_TRUE(server().events().wait_for(kDecisionLogFenced, seconds(20)));
    const std::vector<nlohmann::json> fenced = server().events().with_id(kDecisionLogFenced);
    ASSERT_EQ(fenced.size(), 1u);
    EXPECT_EQ(fenced[0].at("priority"), 16);  // error: on standard error by default
    EXPECT_EQ(fenced[0].at("params"), nlohmann::json::array({log, reason}));
  }

  // ots-vesk-log's list of the stopped daemon's folder `log`.
  std::set<std::string> live_in(const std::string& log) {
    const Run listed = tool({"list", log});
    EXPECT_EQ(listed.status, 0) << ::testing::PrintToString(listed.err);
    return listed_keys(listed.out);
  }
};

// The disk fills up under the running daemon (a small tmpfs, filled by
// the test): the log's page fills, a write fails part-way, and the log
// fences; after a restart with space again, the log opens and nothing is
// left in doubt.
using TwoPhaseLogFaultsFullDisk = FencedLog;

TEST_F(TwoPhaseLogFaultsFullDisk, FencesTheLogAndARestartWithSpaceResolvesEveryDecision) {
  TmpfsMount disk(dir.file("disk"), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here (" << disk.error() << ")";
  const std::string log = disk.dir() + "/log";
  start(log);
  std::vector<Transaction> made;
  made.reserve(101);
  made.push_back(commit_two("t0"));
  ASSERT_EQ(made.back().outcome, "ok");
  ASSERT_GT(disk.fill("filler"), 0u);
  // The log's last page takes a few more decisions; then a write fails.
  for (int i = 1; i <= 100 && made.back().outcome == "ok"; ++i) {
    made.push_back(commit_two("t" + std::to_string(i)));
  }
  ASSERT_NE(made.back().outcome, "ok");
  // The failed batch held a decision (in doubt) or only an end record.
  Transaction* in_doubt = made.back().outcome == kNotDurable ? nullptr : &made.back();
  for (std::size_t i = 0; i + 1 < made.size(); ++i) {
    EXPECT_EQ(calls_of(made[i].name), (Calls{made[i].name + ".a.commit", made[i].name + ".a.prepare",
                                             made[i].name + ".b.commit", made[i].name + ".b.prepare"}));
  }
  expect_fenced_answers(in_doubt);
  expect_fence_reported(log, "write to segment-000001.log failed: No space left on device");
  EXPECT_EQ(server().stop(SIGTERM), 0);
  const std::set<std::string> live = live_in(log);
  fs::remove(disk.dir() + "/filler");
  std::vector<Transaction*> all;
  for (Transaction& t : made) all.push_back(&t);
  expect_resolved_after_restart(log, live, all, in_doubt);
}

// A write or a sync of a segment fails (the preload library) once two
// have succeeded: t0's decision and its end. t1's decision is the one that
// fails: after a failed sync it is on disk and is committed after the
// restart, after a failed write it is not and its participants hear that
// it rolled back. No failed call is ever made again.
struct SyncCase {
  const char* name;
  const char* call;
  const char* error;
  bool decision_on_disk;
  const char* reason;  // what the daemon reports
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class FailingCall : public FencedLog, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(FailingCall, FencesWithoutRetryingAndTheRestartHoldsWhatTheDiskHolds) {
  const SyncCase& c = GetParam();
  namespace P = LogFaultPreload;
  PreloadedFaults faults(log_dir + "/segment-", PreloadedFaults::Plan{c.call, 2, c.error},
                         dir.file("counts"));
  start(log_dir);
  faults.restore();
  Transaction t0 = commit_two("t0");
  ASSERT_EQ(t0.outcome, "ok");
  // t0's end goes in a flush of its own within the flush interval.
  ASSERT_TRUE(eventually([&] { return faults.count(c.call) == 2; }));
  Transaction t1 = commit_two("t1");
  expect_fenced_answers(&t1);
  expect_fence_reported(log_dir, c.reason);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(faults.count(P::kFailed), 1);
  EXPECT_EQ(faults.count(P::kAfterFailure), 0);  // fenced: no write or sync after the failure
  EXPECT_EQ(faults.count(c.call), 3);
  const std::set<std::string> live = live_in(log_dir);
  EXPECT_EQ(live, c.decision_on_disk ? std::set<std::string>{t1.key} : std::set<std::string>{});
  expect_resolved_after_restart(log_dir, live, {&t0, &t1}, &t1);
}

INSTANTIATE_TEST_SUITE_P(
    TwoPhaseLogFaults, FailingCall,
    ::testing::Values(SyncCase{"FdatasyncEIO", "fdatasync", "EIO", true,
                               "fdatasync of segment-000001.log failed: Input/output error"},
                      SyncCase{"FdatasyncENOSPC", "fdatasync", "ENOSPC", true,
                               "fdatasync of segment-000001.log failed: No space left on device"},
                      SyncCase{"WriteENOSPC", "write", "ENOSPC", false,
                               "write to segment-000001.log failed: No space left on device"},
                      SyncCase{"WriteEIO", "write", "EIO", false,
                               "write to segment-000001.log failed: Input/output error"}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

}  // namespace
