/*
 * Measures how much a decision log gains by letting concurrent forces share a disk sync. For each
 * thread count it opens a new log and a new plain file in one temporary directory, so both sides
 * write to the same file system. It then hands two operations to measure_rates: one through the
 * log, one with a write and a sync of its own. Afterwards the log's statistics and the counting
 * file layer supply the note of the row.
 */
#include "bench/DecisionLogBenchmarks.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Rows.h"
#include "bench/ThreadRunner.h"
#include "log/FileDecisionLog.h"
#include "log/LogFormat.h"
#include "tests/support/FaultyLogFiles.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

namespace {

// A payload the size of a few participants' references.
const std::string kPayload(300, 'r');

// Tells the file system by the magic number statfs reports. The name goes into the section title
// because the cost of a sync, and so every rate below it, depends on it.
std::string filesystem_of(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "unknown file system";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs (fdatasync does nothing)";
    case 0x794c7630: return "overlayfs";
    default: return fmt("file system 0x%.0f", static_cast<double>(s.f_type));
  }
}

}  // namespace

void bench_decision_log(Context& ctx) {
  const BenchOptions& o = ctx.options;
  ZV_Test::TempDir tmp;
  ctx.report.section("decision log: forced records/s, each op a forced decision and an appended "
                     "end, against one write + fdatasync per record (" +
                     filesystem_of(tmp.path()) + ")");
  for (const int threads : {1, 8, 32}) {
    const std::string dir = tmp.file("log-" + std::to_string(threads));
    // Declared before the log, which works through a pointer to it, so that it is destroyed after
    // the log.
    ZV_Test::FaultyLogFiles files;  // nothing switched on: it only counts
    ZV_OTS_Vesk_FileDecisionLogOptions options;
    options.dir = dir;
    options.files = &files;
    ZV_OTS_Vesk_FileDecisionLog log(options);
    log.open();
    // One counter per thread, sized up front and indexed by the thread's own number, so the
    // threads need no lock. Thread 3 makes the keys t3-0, t3-1 and so on, which keeps keys
    // distinct across threads and operations.
    std::vector<long> next(static_cast<std::size_t>(threads), 0);
    const ThreadOp op = [&](int t) {
      ZV_OTS_Vesk_LogRecord r;
      r.key = "t" + std::to_string(t) + "-" + std::to_string(next[static_cast<std::size_t>(t)]++);
      r.payload = kPayload;
      log.force(r);
      // The same record is reused so that the end carries the key of the decision it closes. It is
      // only appended: the operation does not wait for it to reach the disk.
      r.type = ZV_OTS_Vesk_LogRecord::Type::end;
      r.payload.clear();
      log.append(r);
    };

    // The baseline: the same frame, one write and one fdatasync each.
    const std::string plain = tmp.file("plain-" + std::to_string(threads));
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + plain + ": " + std::strerror(errno));
    // Closes the file at the end of each turn of the loop, also when the measurement throws.
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_plain{fd};
    const ThreadOp baseline = [&](int t) {
      ZV_OTS_Vesk_LogRecord r;
      r.key = "t" + std::to_string(t);
      r.payload = kPayload;
      std::string frame;
      ZV_OTS_Vesk_LogFormat::encode(r, frame);
      // All threads share this descriptor; O_APPEND puts each write at the current end of the
      // file, so frames do not overwrite one another. A short write counts as a failure, and the
      // sync is tried only after a full write.
      if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
          ::fdatasync(fd) != 0) {
        throw std::runtime_error("baseline write: " + std::string(std::strerror(errno)));
      }
    };

    const RateResult rates = measure_rates(threads, o.seconds, o.throughput_rounds, op, baseline);
    const ZV_OTS_Vesk_FileDecisionLog::Stats s = log.stats();
    Row row = rate_row("decision log force, " + std::to_string(threads) + " thread" +
                           (threads == 1 ? "" : "s"),
                       rates, "records/s", "records/s");
    // 1000 syncs for 8000 forced records give 0.125, that is, eight records to a sync. The test
    // for zero avoids a division by zero when nothing was forced.
    row.note = fmt("%.3f fdatasyncs per forced record", s.forced
                                                            ? static_cast<double>(files.fdatasyncs()) /
                                                                  static_cast<double>(s.forced)
                                                            : 0.0) +
               " (baseline 1); " + std::to_string(s.forced) + " forced, " +
               std::to_string(s.segments_created) + " segments made, " +
               std::to_string(s.segments_removed) + " removed";
    ctx.report.add(row);
  }
}

}  // namespace ZV_BenchDriver
