// The file decision log: what it gives back at open, group commit, torn
// and damaged segments, the folder's owner, and segment removal.
#include "log/FileDecisionLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/LogFormat.h"
#include "tests/support/Eventually.h"
#include "tests/support/FaultyLogFiles.h"
#include "tests/support/TempDir.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using Record = ZV_OTS_Vesk_LogRecord;
using Type = ZV_OTS_Vesk_LogRecord::Type;
using Error = ZV_OTS_Vesk_DecisionLogError;
using Kind = ZV_OTS_Vesk_DecisionLogError::Kind;
namespace fs = std::filesystem;

// Sets only the folder and leaves the other options at their defaults. Tests change single fields
// on the result, such as files, flush_interval, segment_bytes or max_record_bytes, before they
// build a log from it.
ZV_OTS_Vesk_FileDecisionLogOptions options_for(const std::string& dir) {
  ZV_OTS_Vesk_FileDecisionLogOptions o;
  o.dir = dir;
  return o;
}

// Leaves written_us alone, so a test that reads a record back and finds a time above zero is
// looking at more than what was set here.
Record rec(Type type, std::string key, std::string payload = "") {
  Record r;
  r.type = type;
  r.key = std::move(key);
  r.payload = std::move(payload);
  return r;
}

// "type key payload" of each record, to compare lists in one line.
std::vector<std::string> describe(const std::vector<Record>& records) {
  // An empty payload still leaves the space after the key, so expected texts such as
  // "decision_commit A " end in a blank. Zero bytes in a key or payload are kept, as the parts are
  // joined as std::string.
  std::vector<std::string> out;
  for (const Record& r : records) {
    out.push_back(std::string(ZV_OTS_Vesk_log_record_type_name(r.type)) + " " + r.key + " " +
                  r.payload);
  }
  return out;
}

std::vector<std::string> files_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) names.push_back(n);
  }
  // directory_iterator gives names in no fixed order. The numbers in segment names are padded with
  // zeros, so sorting by name also puts the segments in number order.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `f` and returns the kind and message of the log error it throws.
template <typename F>
std::pair<Kind, std::string> error_of(F f) {
  // Catches the log's own error type only; another exception leaves the helper and fails the test
  // by itself. If f returns normally, the failure is recorded here and the pair after it only
  // satisfies the return type, so a caller that expects Kind::invalid still fails.
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no ZV_OTS_Vesk_DecisionLogError thrown";
  return {Kind::invalid, ""};
}

TEST(FileDecisionLog, GivesBackTheLiveTransactionsInLogOrderAndBumpsTheEpoch) {
  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The five bytes are 00, 01, ff, a space and k; the payload "\x00payload" is given its
  // length of 8 for the same reason.
  const std::string binary_key("\x00\x01\xff k", 5);
  {
    Log log(options_for(dir));
    const ZV_OTS_Vesk_LogRecovery r = log.open();
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.boot_epoch, 1u);
    log.force(rec(Type::decision_commit, "A", "refs of A"));
    log.force(rec(Type::prepared, "B", "superior of B"));
    log.force(rec(Type::decision_commit, binary_key, std::string("\x00payload", 8)));
    log.force(rec(Type::heuristic, "A", "hazard"));
    // B's end is only appended, yet it must be on disk once this scope closes: the second open no
    // longer returns B's prepared record.
    log.append(rec(Type::end, "B"));
    log.force(rec(Type::heuristic_forgotten, "A"));
  }
  {
    Log log(options_for(dir));
    const ZV_OTS_Vesk_LogRecovery r = log.open();
    EXPECT_EQ(r.boot_epoch, 2u);
    // Only an end record takes a transaction out of the list. A's heuristic was forgotten but A
    // has no end yet, so all three of its records come back, each at its place in the log and not
    // grouped by key.
    EXPECT_EQ(describe(r.records),
              (std::vector<std::string>{"decision_commit A refs of A",
                                        "decision_commit " + binary_key + " " +
                                            std::string("\x00payload", 8),
                                        "heuristic A hazard", "heuristic_forgotten A "}));
    for (const Record& x : r.records) EXPECT_GT(x.written_us, 0);
    // An end record appended last rides on the destructor's flush.
    log.append(rec(Type::end, "A"));
  }
  Log log(options_for(dir));
  const ZV_OTS_Vesk_LogRecovery r = log.open();
  EXPECT_EQ(r.boot_epoch, 3u);
  EXPECT_EQ(describe(r.records), (std::vector<std::string>{"decision_commit " + binary_key + " " +
                                                           std::string("\x00payload", 8)}));
  // Read while the third log is still open, so open itself has to store the new epoch and not
  // leave it to the destructor.
  EXPECT_EQ(ZV_Test::read_file(dir + "/EPOCH"), "3\n");
}

TEST(FileDecisionLog, AnAppendedRecordIsWrittenWithinTheFlushIntervalWithoutAForce) {
  ZV_Test::TempDir tmp;
  ZV_Test::FaultyLogFiles files;
  ZV_OTS_Vesk_FileDecisionLogOptions o = options_for(tmp.file("log"));
  o.files = &files;
  o.flush_interval = std::chrono::milliseconds(20);
  Log log(o);
  log.open();
  log.append(rec(Type::decision_commit, "A"));
  EXPECT_EQ(log.stats().flushes, 0u);
  ASSERT_TRUE(ZV_Test::eventually([&] { return log.stats().flushes == 1; }));
  // Exactly one call, the one for the flush: opening the log must not add to this count.
  // ThreadsForcingTogetherShareFlushes relies on the same thing when it expects two.
  EXPECT_EQ(files.fdatasyncs(), 1);
  // On disk while the log is still open.
  const ZV_OTS_Vesk_LogFormat::Scan scan = ZV_OTS_Vesk_LogFormat::scan(
      ZV_Test::read_file(tmp.file("log") + "/" + Log::segment_name(1)));
  ASSERT_EQ(scan.entries.size(), 1u);
  EXPECT_EQ(scan.entries[0].record.key, "A");
}

TEST(FileDecisionLog, ThreadsForcingTogetherShareFlushes) {
  // The first flush is held until every thread has handed its record over,
  // so the rest must go in one more: two fdatasyncs for all of them.
  class HeldFiles : public ZV_Test::FaultyLogFiles {
   public:
    // Null until the log is open, which lets the calls made during open pass without a wait.
    // Atomic, as the test's thread sets it while the thread that flushes reads it.
    std::atomic<Log*> log{nullptr};
    std::atomic<std::uint64_t> wait_for{0};
    int fdatasync(int fd) override {
      // The count is read before the base class is called, so zero means that this is the first
      // fdatasync; later ones go straight through.
      if (fdatasyncs() == 0 && log.load()) {
        // This works only if forced counts a record when it is handed over: no force can return
        // while this call is held, so a count of returned forces would stay short. stats() must
        // also be callable during an fdatasync. The limit of 30000 sleeps of 1 ms, about 30 s,
        // turns a mistake here into a failed count and not a hang.
        for (int i = 0; i < 30000 && log.load()->stats().forced < wait_for.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      return ZV_Test::FaultyLogFiles::fdatasync(fd);
    }
  };
  constexpr int kThreads = 32;
  ZV_Test::TempDir tmp;
  HeldFiles files;
  ZV_OTS_Vesk_FileDecisionLogOptions o = options_for(tmp.file("log"));
  o.files = &files;
  {
    Log log(o);
    log.open();
    // Set before log, because a log that is not null is what switches the hold on.
    files.wait_for = kThreads;
    files.log = &log;
    std::vector<std::thread> threads;
    std::atomic<int> returned{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        log.force(rec(Type::decision_commit, "k" + std::to_string(t)));
        ++returned;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(returned.load(), kThreads);
    // If the first flush takes 1 record, the other 31 are handed over while it is held and share
    // the second flush. A log that synced once per record would show 32 here.
    EXPECT_EQ(files.fdatasyncs(), 2);
    EXPECT_EQ(log.stats().flushes, 2u);
    EXPECT_EQ(log.stats().forced, static_cast<std::uint64_t>(kThreads));
    // files outlives the log, so the pointer is cleared before the log is destroyed and cannot be
    // followed afterwards.
    files.log = nullptr;
  }
  Log again(options_for(tmp.file("log")));
  EXPECT_EQ(again.open().records.size(), static_cast<std::size_t>(kThreads));
}

// A folder with three forced records in one segment; the offsets of their
// frames and the segment's size.
struct ThreeRecords {
  std::string dir;
  std::string segment;
  std::vector<std::uint64_t> offsets;
  std::uint64_t size = 0;
};

// The log is closed before read_all runs, since read_all refuses a folder that a log holds open.
// The offsets are where each frame starts in segment 1; the tests below cut or damage the file
// relative to them.
ThreeRecords write_three(const std::string& dir) {
  {
    Log log(options_for(dir));
    log.open();
    log.force(rec(Type::decision_commit, "first", "one"));
    log.force(rec(Type::decision_commit, "second", "two two"));
    log.force(rec(Type::prepared, "third", "three three three"));
  }
  ThreeRecords t;
  t.dir = dir;
  for (const Log::Found& f : Log::read_all(dir)) t.offsets.push_back(f.offset);
  t.segment = dir + "/" + Log::segment_name(1);
  t.size = fs::file_size(t.segment);
  return t;
}

TEST(FileDecisionLog, ATornLastRecordIsDroppedAtEveryCutAndTheFileTruncated) {
  ZV_Test::TempDir tmp;
  const ThreeRecords t = write_three(tmp.file("orig"));
  ASSERT_EQ(t.offsets.size(), 3u);
  const std::uint64_t last = t.offsets[2];
  // The first cut falls exactly at the start of the third frame, a clean end with nothing torn;
  // the last one leaves the frame a single byte short.
  for (std::uint64_t cut = last; cut < t.size; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Open truncates the torn segment and starts a new one, so each cut needs its own copy of the
    // folder.
    const std::string copy = tmp.file("cut" + std::to_string(cut));
    fs::copy(t.dir, copy);
    fs::resize_file(copy + "/" + Log::segment_name(1), cut);
    {
      Log log(options_for(copy));
      const ZV_OTS_Vesk_LogRecovery r = log.open();
      EXPECT_EQ(describe(r.records), (std::vector<std::string>{"decision_commit first one",
                                                               "decision_commit second two two"}));
      // Counts the bytes left of the third frame: a cut 5 bytes into it gives 5, a cut at its
      // start gives 0.
      EXPECT_EQ(log.stats().torn_bytes_dropped, cut - last);
    }
    EXPECT_EQ(fs::file_size(copy + "/" + Log::segment_name(1)), last);
    Log again(options_for(copy));
    EXPECT_EQ(again.open().records.size(), 2u);
    // The first open already removed the torn bytes from the file, so the second has none to drop.
    EXPECT_EQ(again.stats().torn_bytes_dropped, 0u);
  }
}

TEST(FileDecisionLog, ADamagedRecordWithGoodOnesAfterItStopsOpenNamingSegmentAndOffset) {
  ZV_Test::TempDir tmp;
  const ThreeRecords t = write_three(tmp.file("orig"));
  // Byte offsets within the second frame (log/LogFormat.h).
  const struct {
    // The length fields are the hard cases. A flipped high byte turns a short length into about
    // 1.5 billion, far past the end of the file, which could pass for a torn tail; the good third
    // record must still make it damage, or open would cut that record off.
    const char* field;
    std::uint64_t at;
  } cases[] = {{"checksum", 1}, {"length", 4},  {"length, high byte", 7}, {"type", 8},
               {"time", 12},    {"key length", 17}, {"key", 22},          {"payload", 29}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string copy = tmp.file(std::string("flip") + std::to_string(c.at));
    fs::copy(t.dir, copy);
    const std::string seg = copy + "/" + Log::segment_name(1);
    {
      // Opened for both reading and writing, because out alone would empty the segment.
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(t.offsets[1] + c.at));
      char b = 0;
      f.get(b);
      // The read moved the position on by one, and a file stream needs a seek between a read and a
      // write.
      f.seekp(static_cast<std::streamoff>(t.offsets[1] + c.at));
      f.put(static_cast<char>(b ^ 0x5a));
    }
    Log log(options_for(copy));
    // The failed open must also let go of the folder: this log object still exists when read_all
    // runs below, and read_all has to report the damage, not a folder in use.
    const auto [kind, what] = error_of([&] { log.open(); });
    EXPECT_EQ(kind, Kind::corrupt);
    EXPECT_NE(what.find("segment-000001.log: damaged record at offset " +
                        std::to_string(t.offsets[1])),
              std::string::npos)
        << what;
    // Nothing was changed: the tool reads the same refusal.
    EXPECT_EQ(error_of([&] { Log::read_all(copy); }).second, what);
  }
}

TEST(FileDecisionLog, AFolderThatCannotBeWrittenFailsOpenClearly) {
  ZV_Test::TempDir tmp;
  tmp.write("plain-file", "x");
  ZV_Test::FaultyLogFiles refuse_lock, read_only;
  refuse_lock.fail_open(EACCES, "/LOCK");
  read_only.fail_open(EROFS, "/");
  const struct {
    const char* name;
    std::string dir;
    ZV_Test::FaultyLogFiles* files;
    std::string says;
  } cases[] = {
      {"below a plain file", tmp.file("plain-file/log"), nullptr, "cannot create the folder"},
      {"LOCK refused", tmp.path(), &refuse_lock, "cannot write in the folder"},
      {"read-only file system", tmp.path(), &read_only, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZV_OTS_Vesk_FileDecisionLogOptions o = options_for(c.dir);
    o.files = c.files;
    Log log(o);
    const auto [kind, what] = error_of([&] { log.open(); });
    EXPECT_EQ(kind, Kind::io);
    EXPECT_NE(what.find(c.says), std::string::npos) << what;
    EXPECT_NE(what.find(c.dir), std::string::npos) << what;
  }
  if (geteuid() != 0) {  // permissions bind everyone but root
    const std::string ro = tmp.file("ro");
    // Mode 0500 lets the owner list and enter the folder but not create files in it, so here the
    // refusal comes from the real file system and not from a FaultyLogFiles.
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    Log log(options_for(ro));
    EXPECT_EQ(error_of([&] { log.open(); }).first, Kind::io);
  }
}

TEST(FileDecisionLog, ASecondOpenOfTheSameFolderIsRefusedUntilTheFirstCloses) {
  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  {
    Log first(options_for(dir));
    first.open();
    first.force(rec(Type::decision_commit, "A"));
    // Both logs are in one process, so the refusal cannot rest on a POSIX fcntl record lock alone,
    // which does not conflict between two holders in the same process.
    Log second(options_for(dir));
    const auto [kind, what] = error_of([&] { second.open(); });
    EXPECT_EQ(kind, Kind::in_use);
    EXPECT_NE(what.find("in use"), std::string::npos) << what;
    EXPECT_EQ(error_of([&] { Log::read_all(dir); }).first, Kind::in_use);
    // The refused log writes nothing.
    EXPECT_EQ(error_of([&] { second.force(rec(Type::decision_commit, "B")); }).first,
              Kind::invalid);
  }
  Log third(options_for(dir));
  EXPECT_EQ(describe(third.open().records), (std::vector<std::string>{"decision_commit A "}));
}

TEST(FileDecisionLog, ASegmentGoesOnlyWhenItAndEveryOlderOneHoldNoLiveTransaction) {
  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  ZV_OTS_Vesk_FileDecisionLogOptions o = options_for(dir);
  o.segment_bytes = 1;                         // every flush starts a segment
  o.flush_interval = std::chrono::hours(1);    // appended records wait for a force
  {
    Log log(o);
    log.open();
    log.force(rec(Type::decision_commit, "A"));  // segment 1
    log.force(rec(Type::decision_commit, "B"));  // 2
    log.force(rec(Type::decision_commit, "C"));  // 3
    log.append(rec(Type::end, "B"));
    // Segment 2 has nothing live once B has ended, but it stays as long as 1 does. Removing it
    // would leave a gap in the numbers, and open treats a gap as damage, as
    // AMissingSegmentInTheMiddleStopsOpen shows.
    log.force(rec(Type::decision_commit, "D"));  // 4: B ended, but 1 still holds A
    const std::vector<std::string> four{Log::segment_name(1), Log::segment_name(2),
                                        Log::segment_name(3), Log::segment_name(4)};
    EXPECT_EQ(log.segments(), four);
    EXPECT_EQ(files_in(dir, "segment-"), four);
    log.append(rec(Type::end, "A"));
    log.force(rec(Type::decision_commit, "E"));  // 5: 1 and 2 go, 3 holds C
    const std::vector<std::string> three{Log::segment_name(3), Log::segment_name(4),
                                         Log::segment_name(5)};
    // The log's own list is already shorter when the force returns, while the files go a little
    // later. That is why the folder is compared only after the removal counter has reached 2.
    EXPECT_EQ(log.segments(), three);
    // Deleted by the flusher just after it acknowledged E.
    EXPECT_TRUE(ZV_Test::eventually([&] { return log.stats().segments_removed == 2; }));
    EXPECT_EQ(files_in(dir, "segment-"), three);
  }
  {
    Log log(o);
    EXPECT_EQ(describe(log.open().records),
              (std::vector<std::string>{"decision_commit C ", "decision_commit D ",
                                        "decision_commit E "}));
    EXPECT_EQ(log.segments().front(), Log::segment_name(3));
    // This open started segment 6. With an interval of an hour, the three ends wait for the
    // destructor, which writes them there.
    log.append(rec(Type::end, "C"));
    log.append(rec(Type::end, "D"));
    log.append(rec(Type::end, "E"));
  }
  // Nothing live: an open keeps only the segment it starts.
  Log log(o);
  EXPECT_TRUE(log.open().records.empty());
  // Segments 3 to 6 are all gone, yet the new one is 7: numbering goes on from the last segment
  // found and does not start again at 1.
  EXPECT_EQ(files_in(dir, "segment-"), (std::vector<std::string>{Log::segment_name(7)}));
}

TEST(FileDecisionLog, AMissingSegmentInTheMiddleStopsOpen) {
  ZV_Test::TempDir tmp;
  const std::string dir = tmp.file("log");
  ZV_OTS_Vesk_FileDecisionLogOptions o = options_for(dir);
  o.segment_bytes = 1;
  {
    Log log(o);
    log.open();
    // With segment_bytes at 1, each force gets a segment of its own, so B's is segment 2 and its
    // removal leaves 1 and 3.
    for (const char* k : {"A", "B", "C"}) log.force(rec(Type::decision_commit, k));
  }
  fs::remove(dir + "/" + Log::segment_name(2));
  Log log(o);
  const auto [kind, what] = error_of([&] { log.open(); });
  EXPECT_EQ(kind, Kind::corrupt);
  EXPECT_NE(what.find("segment-000002.log is missing"), std::string::npos) << what;
}

TEST(FileDecisionLog, RefusesRecordsLargerThanTheBoundWithoutWriting) {
  ZV_Test::TempDir tmp;
  ZV_OTS_Vesk_FileDecisionLogOptions o = options_for(tmp.file("log"));
  o.max_record_bytes = 16;
  Log log(o);
  log.open();
  // The bound covers key and payload together: 3 + 14 = 17 bytes is over 16, while the 3 + 13 = 16
  // of the next force just fits.
  EXPECT_EQ(error_of([&] { log.force(rec(Type::decision_commit, "key", std::string(14, 'x'))); })
                .first,
            Kind::invalid);
  log.force(rec(Type::decision_commit, "key", std::string(13, 'x')));
  // A refused record is the caller's error and not a disk failure, so the log stays usable and the
  // refusal is not counted as forced.
  EXPECT_FALSE(log.fenced());
  EXPECT_EQ(log.stats().forced, 1u);
}

}  // namespace
