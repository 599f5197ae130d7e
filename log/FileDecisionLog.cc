/*
 * Keeps the decision log in a folder of numbered segment files that one flusher thread writes.
 * Callers encode records into a shared buffer under m_mutex; the flusher swaps that buffer out,
 * writes and syncs it without the mutex, then wakes the callers that wait and deletes the oldest
 * segments once no live transaction has records in them. open() locks the folder, reads every
 * segment back, raises the epoch and begins a new segment before the flusher starts. A failed
 * write or sync ends the flusher for good. salvage and read_all work on a folder that no running
 * log holds.
 */
#include "log/FileDecisionLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/CrashPoint.h"
#include "log/LogFormat.h"
#include "log/PosixLogFiles.h"
#include "platform/base/ThreadName.h"

namespace {

using Error = ZV_OTS_Vesk_DecisionLogError;
using Kind = ZV_OTS_Vesk_DecisionLogError::Kind;
using Type = ZV_OTS_Vesk_LogRecord::Type;

constexpr const char* kLockName = "LOCK";
constexpr const char* kEpochName = "EPOCH";
// Written and synced in full, then renamed over EPOCH, so that a crash leaves either the old
// number or the new one.
constexpr const char* kEpochTemp = "EPOCH.tmp";

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void fail(Kind kind, const std::string& dir, const std::string& what) {
  throw Error(kind, "decision log " + dir + ": " + what);
}

// The number of a segment file name, or 0 when `name` is not one.
std::uint64_t segment_number(const std::string& name) {
  static const std::string prefix = "segment-", suffix = ".log";
  // "segment-.log" stops at the size test and "segment-000007.log.salvaged" at the suffix test, so
  // the leftover of a half-done salvage is not taken for a segment.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 0;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// The whole of file `path` in `out`; false with `error` set when it cannot
// be read.
bool read_whole(ZV_OTS_Vesk_LogFiles& files, const std::string& path, std::string& out,
                std::string& error) {
  const int fd = files.open(path, O_RDONLY, 0);
  if (fd < 0) {
    error = "open " + path + ": " + errno_text(errno);
    return false;
  }
  off_t size = 0;
  bool ok = files.file_size(fd, size) == 0;
  if (!ok) error = "stat " + path + ": " + errno_text(errno);
  out.assign(ok ? static_cast<std::size_t>(size) : 0, '\0');
  std::size_t done = 0;
  while (ok && done < out.size()) {
    // A read may return fewer bytes than asked for, so each one goes on from `done`.
    const ssize_t n = files.pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      error = "read " + path + ": " + errno_text(errno);
      ok = false;
    } else if (n == 0) {
      out.resize(done);  // shrank under us; what is there is what counts
      break;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  files.close(fd);
  return ok;
}

// The segments in folder `dir`, by number; throws io when the folder cannot
// be listed and corrupt when a number between the first and the last is
// missing.
std::vector<std::uint64_t> list_segments(ZV_OTS_Vesk_LogFiles& files, const std::string& dir) {
  std::vector<std::string> names;
  if (files.list(dir, names) != 0) fail(Kind::io, dir, "cannot list the folder: " + errno_text(errno));
  std::vector<std::uint64_t> numbers;
  for (const std::string& n : names) {
    if (const std::uint64_t k = segment_number(n)) numbers.push_back(k);
  }
  std::sort(numbers.begin(), numbers.end());
  // Segments are deleted from the oldest on, so 3, 4, 5 is a whole log although it does not start
  // at 1, while 3, 5 has lost segment 4.
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) {
      fail(Kind::corrupt, dir,
           ZV_OTS_Vesk_FileDecisionLog::segment_name(numbers[i - 1] + 1) +
               " is missing (the log has " + ZV_OTS_Vesk_FileDecisionLog::segment_name(numbers[i - 1]) +
               " and " + ZV_OTS_Vesk_FileDecisionLog::segment_name(numbers[i]) + "); refusing to start");
    }
  }
  return numbers;
}

// One segment read back: its records, and how many bytes of torn end it has.
struct ReadSegment {
  std::uint64_t number = 0;
  std::vector<ZV_OTS_Vesk_LogFormat::Entry> entries;
  std::uint64_t good_bytes = 0;
  std::uint64_t torn_bytes = 0;
};

// Reads segment `number`; `last` when it is the highest. Throws corrupt for
// damage that is not a torn end of the last segment, io when it cannot be
// read.
ReadSegment read_segment(ZV_OTS_Vesk_LogFiles& files, const std::string& dir, std::uint64_t number,
                         bool last) {
  const std::string name = ZV_OTS_Vesk_FileDecisionLog::segment_name(number);
  std::string bytes, error;
  if (!read_whole(files, dir + "/" + name, bytes, error)) fail(Kind::io, dir, error);
  ZV_OTS_Vesk_LogFormat::Scan scan = ZV_OTS_Vesk_LogFormat::scan(bytes);
  if (scan.corrupt) {
    fail(Kind::corrupt, dir,
         name + ": damaged record at offset " + std::to_string(scan.good_bytes) +
             " (a good record follows at offset " + std::to_string(scan.good_after) +
             "); refusing to start");
  }
  // The log moves to a new segment only after the batches in the old one were synced, and open()
  // cuts off a torn end, so an interrupted write does not explain one here.
  if (scan.torn && !last) {
    fail(Kind::corrupt, dir,
         name + ": incomplete record at offset " + std::to_string(scan.good_bytes) +
             " in a segment that is not the last; refusing to start");
  }
  ReadSegment s;
  s.number = number;
  s.entries = std::move(scan.entries);
  s.good_bytes = scan.good_bytes;
  s.torn_bytes = bytes.size() - scan.good_bytes;
  return s;
}

// Wall-clock time, which can step back: the order of records comes from their place in the files,
// not from this stamp.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ZV_OTS_Vesk_FileDecisionLog::segment_name(std::uint64_t number) {
  char name[40];
  // Six digits is the least, not the most: 7 gives segment-000007.log and 1234567 gives
  // segment-1234567.log. With the 20 digits of the largest number the name has 32 characters,
  // which fits.
  std::snprintf(name, sizeof name, "segment-%06llu.log", static_cast<unsigned long long>(number));
  return name;
}

// m_files is chosen from m_options because `options` has been moved from by then; this needs
// m_options declared before m_files.
ZV_OTS_Vesk_FileDecisionLog::ZV_OTS_Vesk_FileDecisionLog(ZV_OTS_Vesk_FileDecisionLogOptions options)
    : m_options(std::move(options)),
      m_files(m_options.files ? *m_options.files : ZV_OTS_Vesk_PosixLogFiles::instance()) {}

// Records still in the buffer are written first, since the flusher returns for m_stopping only
// when the buffer is empty. The files are closed after the join because the flusher uses m_fd, and
// LOCK goes last, so that no other log opens the folder while this one still writes.
ZV_OTS_Vesk_FileDecisionLog::~ZV_OTS_Vesk_FileDecisionLog() {
  {
    ZV_MutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  if (m_flusher.joinable()) m_flusher.join();
  if (m_fd >= 0) m_files.close(m_fd);
  if (m_lock_fd >= 0) m_files.close(m_lock_fd);  // releases the flock
}

ZV_OTS_Vesk_LogRecovery ZV_OTS_Vesk_FileDecisionLog::open() {
  {
    ZV_MutexLock lock(m_mutex);
    if (m_opened || m_lock_fd != -1) fail(Kind::invalid, m_options.dir, "open() called twice");
  }
  try {
    return open_locked();
  } catch (...) {
    // A log that failed to open holds nothing: the folder is free for the
    // next attempt, from here or from another process.
    if (m_fd >= 0) m_files.close(m_fd);
    m_fd = -1;
    if (m_lock_fd >= 0) m_files.close(m_lock_fd);
    m_lock_fd = -2;  // not -1: open() stays refused on this object
    throw;
  }
}

ZV_OTS_Vesk_LogRecovery ZV_OTS_Vesk_FileDecisionLog::open_locked() {
  const std::string& dir = m_options.dir;
  if (m_files.mkdir(dir, 0755) != 0 && errno != EEXIST) {
    fail(Kind::io, dir, "cannot create the folder: " + errno_text(errno));
  }
  // LOCK is never deleted: the lock belongs to the open file, and with a second file of the same
  // name two logs could each hold one.
  m_lock_fd = m_files.open(path(kLockName), O_RDWR | O_CREAT, 0644);
  if (m_lock_fd < 0) {
    m_lock_fd = -1;
    fail(Kind::io, dir, "cannot write in the folder (creating " + path(kLockName) +
                            "): " + errno_text(errno));
  }
  if (m_files.flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      fail(Kind::in_use, dir, "in use: another process, or another open log in this process, "
                              "holds " + std::string(kLockName));
    }
    fail(Kind::io, dir, "cannot lock " + std::string(kLockName) + ": " + errno_text(err));
  }

  // Read every segment; the records of transactions without an end record
  // are the recovery.
  const std::vector<std::uint64_t> numbers = list_segments(m_files, dir);
  std::vector<ReadSegment> read;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    read.push_back(read_segment(m_files, dir, numbers[i], i + 1 == numbers.size()));
  }
  std::uint64_t torn = 0;
  if (!read.empty() && read.back().torn_bytes > 0) {
    // The torn end of the last write of an earlier run: cut it off, so that
    // what follows in a later open is only good frames.
    const std::string p = path(segment_name(read.back().number));
    const int fd = m_files.open(p, O_WRONLY, 0);
    // The cut must be on disk before the next segment is created below: from then on this one is
    // no longer the last, and read_segment refuses a torn end in it.
    if (fd < 0 || m_files.ftruncate(fd, static_cast<off_t>(read.back().good_bytes)) != 0 ||
        m_files.fsync(fd) != 0) {
      const int err = errno;
      if (fd >= 0) m_files.close(fd);
      fail(Kind::io, dir, "cannot cut the torn end off " + p + ": " + errno_text(err));
    }
    m_files.close(fd);
    torn = read.back().torn_bytes;
  }
  // Per live key, its records (segment index, entry index) in log order.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> live;
  for (std::size_t s = 0; s < read.size(); ++s) {
    for (std::size_t e = 0; e < read[s].entries.size(); ++e) {
      const ZV_OTS_Vesk_LogRecord& r = read[s].entries[e].record;
      // An end wipes all that its key had so far, and a later record makes the key live again.
      // From commit A, commit B, end A only B's commit remains.
      if (r.type == Type::end) {
        live.erase(r.key);
      } else {
        live[r.key].emplace_back(s, e);
      }
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (const auto& [key, where] : live) order.insert(order.end(), where.begin(), where.end());
  // The map yields keys in no useful order; sorting the index pairs restores log order, as (1,0),
  // (0,5), (0,2) becomes (0,2), (0,5), (1,0).
  std::sort(order.begin(), order.end());
  ZV_OTS_Vesk_LogRecovery recovery;
  for (const auto& [s, e] : order) recovery.records.push_back(read[s].entries[e].record);

  // Uses up a number even when a later step of the opening fails, so epochs can skip values but do
  // not repeat.
  recovery.boot_epoch = bump_epoch();

  const std::uint64_t next = numbers.empty() ? 1 : numbers.back() + 1;
  std::vector<std::uint64_t> removable;
  {
    ZV_MutexLock lock(m_mutex);
    // The segments must be listed before note_live runs, because it counts a key only in a segment
    // that it finds in m_segments.
    for (const ReadSegment& s : read) m_segments.push_back(Segment{s.number, 0});
    for (const auto& [key, where] : live) {
      for (const auto& [s, e] : where) note_live(key, read[s].number);
    }
    // The new segment is the current one: every earlier one may go.
    m_segments.push_back(Segment{next, 0});
    take_removable(removable);
    m_stats.torn_bytes_dropped = torn;
  }
  std::string error;
  // When every old segment goes and the process dies before the new one exists, the folder holds
  // no segment and the next open() starts again at number 1.
  if (!remove_segments(removable, error)) fail(Kind::io, dir, error);
  m_fd = create_segment(next, error);
  if (m_fd < 0) fail(Kind::io, dir, error);
  m_current = next;
  m_segment_size = 0;
  {
    ZV_MutexLock lock(m_mutex);
    m_stats.segments_removed = removable.size();
    m_stats.segments_created = 1;
    m_opened = true;
  }
  // Started last: the flusher uses m_fd, m_current and m_segment_size without the mutex, so they
  // must be set before it runs and are its own afterwards.
  m_flusher = std::thread([this] { flush_loop(); });
  return recovery;
}

std::uint64_t ZV_OTS_Vesk_FileDecisionLog::bump_epoch() {
  const std::string& dir = m_options.dir;
  std::uint64_t epoch = 0;
  std::string text, error;
  // The probe tells a missing file, which means a new log and gives epoch 1, from one that cannot
  // be read, which read_whole would report alike.
  const int probe = m_files.open(path(kEpochName), O_RDONLY, 0);
  if (probe >= 0) {
    m_files.close(probe);
    if (!read_whole(m_files, path(kEpochName), text, error)) fail(Kind::io, dir, error);
    char* end = nullptr;
    epoch = std::strtoull(text.c_str(), &end, 10);
    // "12\n" passes, while "12x" and an empty file are refused: counting again from 0 would hand
    // out epochs that were already used.
    if (text.empty() || !end || (*end != '\n' && *end != '\0')) {
      fail(Kind::corrupt, dir, path(kEpochName) + " does not hold a number; refusing to start");
    }
  } else if (errno != ENOENT) {
    fail(Kind::io, dir, "open " + path(kEpochName) + ": " + errno_text(errno));
  }
  ++epoch;
  const std::string body = std::to_string(epoch) + "\n";
  const int fd = m_files.open(path(kEpochTemp), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail(Kind::io, dir, "cannot write " + path(kEpochTemp) + ": " + errno_text(errno));
  const ssize_t n = m_files.write(fd, body.data(), body.size());
  // The sync comes before the rename; otherwise the name EPOCH could reach the disk ahead of the
  // number in it.
  if (n != static_cast<ssize_t>(body.size()) || m_files.fsync(fd) != 0) {
    // A short write, say 2 of 3 bytes, sets no errno, so it is reported as a full disk.
    const int err = n < 0 || n == static_cast<ssize_t>(body.size()) ? errno : ENOSPC;
    m_files.close(fd);
    fail(Kind::io, dir, "cannot write " + path(kEpochTemp) + ": " + errno_text(err));
  }
  m_files.close(fd);
  if (m_files.rename(path(kEpochTemp), path(kEpochName)) != 0) {
    fail(Kind::io, dir, "cannot rename " + path(kEpochTemp) + ": " + errno_text(errno));
  }
  if (!sync_dir(error)) fail(Kind::io, dir, error);
  return epoch;
}

// Creating, renaming or deleting a file changes the folder, and syncing the file itself need not
// make that durable; callers use this after each such step.
bool ZV_OTS_Vesk_FileDecisionLog::sync_dir(std::string& error) {
  const int fd = m_files.open(m_options.dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0 || m_files.fsync(fd) != 0) {
    error = "fsync of the folder: " + errno_text(errno);
    if (fd >= 0) m_files.close(fd);
    return false;
  }
  m_files.close(fd);
  return true;
}

int ZV_OTS_Vesk_FileDecisionLog::create_segment(std::uint64_t number, std::string& error) {
  const std::string p = path(segment_name(number));
  // O_EXCL makes an existing file of this number an error instead of mixing new records into it.
  // The folder is synced before any record is written, or a crash could lose the file's name
  // together with records already acknowledged.
  const int fd = m_files.open(p, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  if (fd < 0) {
    error = "cannot create " + p + ": " + errno_text(errno);
    return -1;
  }
  if (!sync_dir(error)) {
    m_files.close(fd);
    return -1;
  }
  return fd;
}

// Expects the numbers oldest first, as take_removable gives them, and stops at the first failure,
// so that the files left still form a run without a gap.
bool ZV_OTS_Vesk_FileDecisionLog::remove_segments(const std::vector<std::uint64_t>& numbers,
                                                  std::string& error) {
  for (const std::uint64_t n : numbers) {
    const std::string p = path(segment_name(n));
    if (m_files.unlink(p) != 0) {
      error = "cannot delete " + p + ": " + errno_text(errno);
      return false;
    }
    ZV_OTS_Vesk_CrashPoint::reach("log_mid_segment_removal");
    // Deleted in order and each one durable before the next, so that a
    // crash never leaves an older segment behind a deleted younger one.
    if (!sync_dir(error)) return false;
  }
  return true;
}

// A segment's `live` counts keys, not records: a second record of the same key in segment 3 finds
// 3 already in the key's set and changes nothing. Callers hold m_mutex.
void ZV_OTS_Vesk_FileDecisionLog::note_live(const std::string& key, std::uint64_t number) {
  if (!m_live[key].insert(number).second) return;
  for (Segment& s : m_segments) {
    if (s.number == number) {
      ++s.live;
      return;
    }
  }
}

void ZV_OTS_Vesk_FileDecisionLog::note_end(const std::string& key) {
  const auto it = m_live.find(key);
  if (it == m_live.end()) return;
  for (Segment& s : m_segments) {
    // Takes back exactly what note_live added, once per segment in the key's set, so `live` cannot
    // drop below zero. The end of an unknown key has returned above.
    if (it->second.count(s.number)) --s.live;
  }
  m_live.erase(it);
}

// Takes segments from the front only, and keeps the last one, which is being written. An end
// record lies in the same segment as the records it ends or in a later one; were segment 5 with
// the end deleted before segment 3 with the commit, the next open() would find the transaction
// live again. With live counts 1, 0, 0 nothing goes; once the first drops to 0, the first two go
// together.
void ZV_OTS_Vesk_FileDecisionLog::take_removable(std::vector<std::uint64_t>& removable) {
  while (m_segments.size() > 1 && m_segments.front().live == 0) {
    removable.push_back(m_segments.front().number);
    m_segments.pop_front();
  }
}

// Runs once the batch is durable, because an end that is not yet on disk must not free a segment.
// One `number` is enough, as a batch is not split over segments. The order counts: a commit and
// its end in one batch leave nothing live.
void ZV_OTS_Vesk_FileDecisionLog::settle(const std::vector<Pending>& records, std::uint64_t number) {
  for (const Pending& p : records) {
    if (p.type == Type::end) {
      note_end(p.key);
    } else {
      note_live(p.key, number);
    }
  }
}

void ZV_OTS_Vesk_FileDecisionLog::throw_if_fenced() const {
  if (m_fenced) {
    throw Error(Kind::fenced, "decision log " + m_options.dir + " is fenced (" + m_fence_reason +
                                  "): no record is written any more");
  }
}

// The returned number is the record's place among all queued since open(), and callers compare it
// with m_durable. m_buffer and m_buffered must grow together under m_mutex, so that the flusher
// takes the bytes and the matching keys in one step.
std::uint64_t ZV_OTS_Vesk_FileDecisionLog::enqueue(const ZV_OTS_Vesk_LogRecord& record,
                                                   bool forced) {
  if (!m_opened) fail(Kind::invalid, m_options.dir, "the log is not open");
  throw_if_fenced();
  ZV_OTS_Vesk_LogRecord stamped = record;
  stamped.written_us = now_us();
  ZV_OTS_Vesk_LogFormat::encode(stamped, m_buffer);
  m_buffered.push_back(Pending{record.type, record.key});
  ++m_queued;
  if (forced) {
    ++m_stats.forced;
  } else {
    ++m_stats.appended;
  }
  return m_queued;
}

namespace {

void check_size(const ZV_OTS_Vesk_LogRecord& record, std::size_t max, const std::string& dir) {
  if (record.key.size() + record.payload.size() > max) {
    fail(Kind::invalid, dir,
         "a record of " + std::to_string(record.key.size() + record.payload.size()) +
             " bytes is larger than the largest allowed, " + std::to_string(max));
  }
  const auto t = static_cast<unsigned>(record.type);
  // A cast can put any byte into the enum, so the range is checked before the record is written; a
  // new record type must raise the upper bound.
  if (t < 1 || t > 6) fail(Kind::invalid, dir, "unknown record type " + std::to_string(t));
}

}  // namespace

// Threads share a flush by waiting for a number, not for their own write: if records 5, 6 and 7
// are forced while the batch up to 4 is being synced, the next batch carries all three, and
// m_durable = 7 releases the three callers after one fdatasync.
void ZV_OTS_Vesk_FileDecisionLog::force(const ZV_OTS_Vesk_LogRecord& record) {
  check_size(record, m_options.max_record_bytes, m_options.dir);
  ZV_MutexUniqueLock lock(m_mutex);
  const std::uint64_t seq = enqueue(record, true);
  // Numbers are handed out under the mutex in rising order, so a plain assignment cannot lower
  // m_wanted.
  m_wanted = seq;
  m_work.notify_one();
  while (m_durable < seq && !m_fenced) m_done.wait(lock);
  // A log fenced by a later batch does not matter to a record that is already durable: that call
  // returns normally.
  if (m_durable < seq) throw_if_fenced();
}

void ZV_OTS_Vesk_FileDecisionLog::append(const ZV_OTS_Vesk_LogRecord& record) {
  check_size(record, m_options.max_record_bytes, m_options.dir);
  ZV_MutexLock lock(m_mutex);
  // With records already in the buffer the flusher is either timing their interval or busy
  // writing, and it looks at the buffer again before it sleeps.
  const bool was_empty = m_buffer.empty();
  enqueue(record, false);
  // The flusher sleeps without a deadline while the buffer is empty: wake
  // it to start the flush interval for this record.
  if (was_empty) m_work.notify_one();
}

bool ZV_OTS_Vesk_FileDecisionLog::fenced() const {
  ZV_MutexLock lock(m_mutex);
  return m_fenced;
}

std::uint64_t ZV_OTS_Vesk_FileDecisionLog::flushes() const {
  ZV_MutexLock lock(m_mutex);
  return m_stats.flushes;
}

ZV_OTS_Vesk_FileDecisionLog::Stats ZV_OTS_Vesk_FileDecisionLog::stats() const {
  ZV_MutexLock lock(m_mutex);
  return m_stats;
}

// A segment taken for removal leaves this list before its file is deleted, so the folder can
// briefly hold more files than are named here.
std::vector<std::string> ZV_OTS_Vesk_FileDecisionLog::segments() const {
  ZV_MutexLock lock(m_mutex);
  std::vector<std::string> names;
  for (const Segment& s : m_segments) names.push_back(segment_name(s.number));
  return names;
}

// Three counters steer the loop, with m_durable <= m_taken <= m_queued: records queued, handed to
// a batch, and synced. m_wanted is the highest forced number. With m_taken 4, m_wanted 6 and
// m_queued 7 the batch leaves at once and carries 5 to 7, the appended record 7 riding along.
void ZV_OTS_Vesk_FileDecisionLog::flush_loop() {
  ZV_ThreadName::set("zv-log-flush");
  ZV_MutexUniqueLock lock(m_mutex);
  for (;;) {
    if (m_fenced) return;
    if (m_buffer.empty()) {
      if (m_stopping) return;
      m_work.wait(lock);
      continue;
    }
    if (m_wanted <= m_taken && !m_stopping) {
      // Only appended records: they wait for a force() or the interval.
      const auto due = std::chrono::steady_clock::now() + m_options.flush_interval;
      // The deadline is fixed once, so records appended meanwhile do not push it back; the loop
      // also absorbs wake-ups without a cause. A force() or the shut-down ends the wait early.
      while (m_wanted <= m_taken && !m_stopping &&
             std::chrono::steady_clock::now() < due) {
        m_work.wait_until(lock, due);
      }
    }
    std::string batch;
    batch.swap(m_buffer);
    std::vector<Pending> records;
    records.swap(m_buffered);
    const std::uint64_t upto = m_queued;
    // Set before the mutex is released: a force() that comes during the write gets a higher
    // number, so m_wanted > m_taken sends its batch without the interval.
    m_taken = upto;
    lock.unlock();
    std::string error;
    // The mutex is free during the disk work, so callers can queue the next batch meanwhile.
    const bool ok = write_batch(batch, error);
    lock.lock();
    if (!ok) {
      // m_durable stays where it was, so the force() calls of this batch, and those queued during
      // the write, wake up and throw. What they queued is dropped unwritten.
      m_fenced = true;
      m_fence_reason = error;
      m_buffer.clear();
      m_buffered.clear();
      m_done.notify_all();
      lock.unlock();
      // Called without the mutex, so the callback can call fenced() or stats() without a deadlock.
      if (m_options.on_fence) m_options.on_fence(error);
      return;
    }
    ZV_OTS_Vesk_CrashPoint::reach("log_after_sync_before_ack");
    // `upto`, not m_queued, which may have grown during the write.
    m_durable = upto;
    ++m_stats.flushes;
    m_done.notify_all();
    // m_current is read after write_batch, which may have moved on to a new segment for this very
    // batch.
    settle(records, m_current);
    std::vector<std::uint64_t> removable;
    if (!m_removal_stopped) take_removable(removable);
    if (!removable.empty()) {
      lock.unlock();
      const bool removed = remove_segments(removable, error);
      lock.lock();
      if (removed) {
        m_stats.segments_removed += removable.size();
      } else {
        // A failed deletion does not fence the log, it only ends the clean-up until the next
        // open(). Going on could delete segment 4 while 3 is still there, a gap that list_segments
        // refuses.
        m_removal_stopped = true;
      }
    }
  }
}

bool ZV_OTS_Vesk_FileDecisionLog::write_batch(const std::string& batch, std::string& error) {
  // The size is tested before a batch, not within it, so a segment can outgrow the limit: with a
  // limit of 1000, a segment of 990 takes a batch of 300 and ends at 1290, and the next batch
  // opens a new one.
  if (m_segment_size >= m_options.segment_bytes) {
    const int fd = create_segment(m_current + 1, error);
    if (fd < 0) return false;
    m_files.close(m_fd);  // every batch in it is synced already
    m_fd = fd;
    ++m_current;
    m_segment_size = 0;
    // The caller must have released m_mutex. The segment is listed here so that settle can count
    // this batch's keys in it.
    ZV_MutexLock lock(m_mutex);
    m_segments.push_back(Segment{m_current, 0});
    ++m_stats.segments_created;
  }
  const std::string name = segment_name(m_current);
  std::size_t size = batch.size();
  // For the crash test only half the batch is written, which leaves a torn end; the reach() after
  // the loop then ends the process, so the short write is not acknowledged.
  if (ZV_OTS_Vesk_CrashPoint::due("log_mid_write")) size = std::max<std::size_t>(1, size / 2);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = m_files.write(m_fd, batch.data() + done, size - done);
    // A write of 0 bytes counts as a failure too, or the loop could spin without progress; it sets
    // no errno, hence ENOSPC.
    if (n <= 0) {
      error = "write to " + name + " failed: " + errno_text(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  m_segment_size += done;
  ZV_OTS_Vesk_CrashPoint::reach("log_mid_write");
  ZV_OTS_Vesk_CrashPoint::reach("log_after_write_before_sync");
  if (m_files.fdatasync(m_fd) != 0) {
    error = "fdatasync of " + name + " failed: " + errno_text(errno);
    return false;
  }
  return true;
}

namespace {

// LOCK of folder `dir` held shared (or `exclusive`) by an operator's tool
// for its life; a folder without LOCK (no log ever opened it) needs none
// to be read. Throws in_use while a log holds it, io when it cannot be had.
class ToolLock {
 public:
  ToolLock(ZV_OTS_Vesk_LogFiles& files, const std::string& dir, bool exclusive) : m_files(files) {
    // Opened without O_CREAT, so that a tool leaves no LOCK behind. Shared locks let several
    // readers in together, while the exclusive lock of a running log keeps them out.
    m_fd = files.open(dir + "/" + kLockName, exclusive ? O_RDWR : O_RDONLY, 0);
    if (m_fd < 0 && errno != ENOENT) {
      fail(Kind::io, dir, "cannot open " + std::string(kLockName) + ": " + errno_text(errno));
    }
    if (m_fd >= 0 && files.flock(m_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      const int err = errno;
      // The destructor does not run when the constructor throws, so the descriptor is closed here.
      files.close(m_fd);
      if (err == EWOULDBLOCK) {
        fail(Kind::in_use, dir, "in use: a running log holds " + std::string(kLockName) +
                                    "; stop it to read the folder");
      }
      fail(Kind::io, dir, "cannot lock " + std::string(kLockName) + ": " + errno_text(err));
    }
  }
  // Closing LOCK drops the lock.
  ~ToolLock() {
    if (m_fd >= 0) m_files.close(m_fd);
  }
  ToolLock(const ToolLock&) = delete;
  ToolLock& operator=(const ToolLock&) = delete;

 private:
  ZV_OTS_Vesk_LogFiles& m_files;
  int m_fd = -1;
};

// Writes `bytes` to the new file `path` and fsyncs it; false with `error`.
bool write_new(ZV_OTS_Vesk_LogFiles& files, const std::string& path, const std::string& bytes,
               std::string& error) {
  // Refuses an existing file instead of overwriting it, which is why salvage first unlinks a
  // leftover.
  const int fd = files.open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    error = "cannot create " + path + ": " + errno_text(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = files.write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      error = "write to " + path + " failed: " + errno_text(n < 0 ? errno : ENOSPC);
      files.close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (files.fsync(fd) != 0) {
    error = "fsync of " + path + " failed: " + errno_text(errno);
    files.close(fd);
    return false;
  }
  files.close(fd);
  return true;
}

// fsync of folder `dir`; false with `error`.
bool sync_folder(ZV_OTS_Vesk_LogFiles& files, const std::string& dir, std::string& error) {
  const int fd = files.open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0 || files.fsync(fd) != 0) {
    error = "cannot fsync " + dir + ": " + errno_text(errno);
    if (fd >= 0) files.close(fd);
    return false;
  }
  files.close(fd);
  return true;
}

}  // namespace

// Without `write` it only reports the damage; with it, each damaged segment is replaced by its
// good records and the original is kept under "damaged". A missing segment still makes it throw,
// through list_segments.
std::vector<ZV_OTS_Vesk_FileDecisionLog::Salvaged> ZV_OTS_Vesk_FileDecisionLog::salvage(
    const std::string& dir, bool write, ZV_OTS_Vesk_LogFiles* given) {
  ZV_OTS_Vesk_LogFiles& files = given ? *given : ZV_OTS_Vesk_PosixLogFiles::instance();
  const ToolLock lock(files, dir, write);
  std::vector<Salvaged> out;
  for (const std::uint64_t number : list_segments(files, dir)) {
    const std::string name = segment_name(number);
    std::string bytes, error;
    if (!read_whole(files, dir + "/" + name, bytes, error)) fail(Kind::io, dir, error);
    // The good frames, from the start and again after each damaged run.
    Salvaged s;
    s.segment = name;
    std::string good;
    std::uint64_t pos = 0;
    // scan counts from the start of the piece it gets, so `pos` is added back. In 1000 bytes
    // damaged from 200 to 260, the first pass keeps 200 bytes and drops 200 to 260, and the second
    // keeps the other 740 and ends the loop.
    while (pos < bytes.size()) {
      const ZV_OTS_Vesk_LogFormat::Scan scan = ZV_OTS_Vesk_LogFormat::scan(bytes.substr(pos));
      s.kept += scan.entries.size();
      good.append(bytes, pos, scan.good_bytes);
      if (!scan.corrupt && !scan.torn) break;
      const std::uint64_t bad = pos + scan.good_bytes;
      // After a torn end no good record follows, so everything up to the end of the file is
      // dropped.
      const std::uint64_t next = scan.corrupt ? pos + scan.good_after : bytes.size();
      s.dropped.emplace_back(bad, next);
      pos = next;
    }
    if (s.dropped.empty()) continue;
    if (write) {
      const std::string damaged = dir + "/damaged";
      if (files.mkdir(damaged, 0755) != 0 && errno != EEXIST) {
        fail(Kind::io, dir, "cannot make " + damaged + ": " + errno_text(errno));
      }
      const std::string fresh = dir + "/" + name + ".salvaged";
      // The time in the name keeps the originals of repeated salvages apart.
      s.moved_to = damaged + "/" + name + "." + std::to_string(now_us());
      files.unlink(fresh);  // left by a salvage that stopped half-way
      // The good copy is complete and synced before the damaged file is moved, so a stop at any
      // step leaves the good records in at least one file.
      if (!write_new(files, fresh, good, error)) fail(Kind::io, dir, error);
      if (files.rename(dir + "/" + name, s.moved_to) != 0) {
        fail(Kind::io, dir, "cannot move " + name + " to " + s.moved_to + ": " + errno_text(errno));
      }
      if (files.rename(fresh, dir + "/" + name) != 0) {
        fail(Kind::io, dir, "cannot put " + fresh + " in place of " + name + ": " +
                                errno_text(errno) + " (the damaged file is " + s.moved_to + ")");
      }
      // The first rename takes a name out of one folder and puts it into the other, so both need a
      // sync.
      if (!sync_folder(files, damaged, error) || !sync_folder(files, dir, error)) {
        fail(Kind::io, dir, error);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the records of finished transactions and the end records too, unlike open(). A torn end
// of the last segment is left out but not cut off; other damage throws.
std::vector<ZV_OTS_Vesk_FileDecisionLog::Found> ZV_OTS_Vesk_FileDecisionLog::read_all(
    const std::string& dir, ZV_OTS_Vesk_LogFiles* given) {
  ZV_OTS_Vesk_LogFiles& files = given ? *given : ZV_OTS_Vesk_PosixLogFiles::instance();
  const ToolLock lock(files, dir, false);
  const std::vector<std::uint64_t> numbers = list_segments(files, dir);
  std::vector<Found> found;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ReadSegment s = read_segment(files, dir, numbers[i], i + 1 == numbers.size());
    for (ZV_OTS_Vesk_LogFormat::Entry& e : s.entries) {
      found.push_back(Found{segment_name(s.number), e.offset, std::move(e.record)});
    }
  }
  return found;
}
