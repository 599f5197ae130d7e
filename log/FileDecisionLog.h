// ZV_OTS_Vesk_FileDecisionLog: the decision log (log/DecisionLog.h) as a
// folder of append-only segment files.
//
// The folder
//   LOCK                   held with an exclusive flock() while a log is
//                          open: a second open of the folder, from this
//                          process or another, is refused (kind in_use).
//   EPOCH                  the boot epoch, decimal; replaced at each open by
//                          writing EPOCH.tmp, fsync, rename, fsync of the
//                          folder, so it is the old or the new number, whole.
//   segment-NNNNNN.log     the records, in frames (log/LogFormat.h: length,
//                          type, masked CRC-32C, time, key, payload). Numbers
//                          rise by one; only the highest is written to.
//
// Writing. One flusher thread writes: callers of force() and append() put
// their framed record in a shared buffer; the flusher takes the whole
// buffer, writes it to the current segment (opened O_APPEND) and calls
// fdatasync once, then wakes every force() whose record was in it. Records
// forced while a flush is under way go together in the next one, so with
// many threads the log makes far fewer flushes than records. Appended
// (unforced) records wait for the next flush: the next force(), or at the
// latest the flush interval. The log writes records in the order their
// force()/append() calls took the buffer, which is the order open() returns.
//
// Segments. When the current segment has reached `segment_bytes` the
// flusher starts the next one before its next write (creating the file and
// fsyncing the folder); a batch is never split, so a segment may exceed the
// bound by one batch. A transaction is live from its first record until an
// end record with its key is durable. The log counts per segment the live
// transactions that have records in it; after each flush it deletes the
// oldest segments, one at a time and only from the oldest, while the oldest
// has none (never the current one), fsyncing the folder after each. Only
// from the oldest, because an end record in a later segment is what
// declares the records in an earlier one finished: removing the later one
// first would bring those back at the next open. The price of keeping it
// this simple: one transaction that stays live (a heuristic outcome nobody
// forgets) keeps its segment and every later one on disk until it ends.
// A removal that fails stops
// removals until the next open (the log stays usable; nothing is lost, the
// folder only keeps more than it needs).
//
// Opening. open() creates the folder if it is missing, takes LOCK, reads
// every segment, bumps EPOCH, deletes the leading segments that hold no
// live transaction, and starts a new segment for this run (it never writes
// to a segment of an earlier run). In the last segment a bad frame with no
// good frame after it is the torn end of a write that never finished: it is
// dropped and the file truncated to its last good frame (and fsynced). Any
// other bad frame, a bad frame in an earlier segment, or a missing segment
// number between the first and the last, stops open() with
// ZV_OTS_Vesk_DecisionLogError (kind corrupt) naming the segment file and
// the offset: the log does not guess what damaged records held.
//
// What survives what:
//   - the process dying at any point: every record whose force() returned;
//     records written but not yet acknowledged may survive too.
//   - the machine losing power: the same, provided the disk honours
//     fdatasync; appended records survive only up to the last flush.
//   - a failed write or fdatasync (EIO, ENOSPC, ...): the log fences
//     (DecisionLog.h); records already acknowledged stay durable, the
//     failed batch's records may or may not be found by the next open.
//   - a damaged byte in the middle of the log: found at the next open,
//     which refuses to start; it is not repaired.
//   - a whole segment file lost: found when it is not the first or last.
//
// Lock order: the log's one mutex, m_mutex, is a leaf: nothing else is
// locked while it is held, and no file operation runs under it except the
// in-memory ones (the flusher writes, syncs and deletes files without it).
#ifndef ZV_OTS_VESK_LOG_FILE_DECISION_LOG_H
#define ZV_OTS_VESK_LOG_FILE_DECISION_LOG_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/DecisionLog.h"
#include "log/LogFiles.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/base/ZV_Mutex.h"

struct ZV_OTS_Vesk_FileDecisionLogOptions {
  std::string dir;                           // the log's folder
  std::uint64_t segment_bytes = 4u << 20;    // start a new segment past this size
  std::size_t max_record_bytes = 1u << 20;   // largest key + payload a record may have
  // How long an appended record may wait for a flush when no force() comes.
  std::chrono::milliseconds flush_interval{100};
  // The file operations; not owned, must outlive the log. Null: the POSIX
  // calls (ZV_OTS_Vesk_PosixLogFiles).
  ZV_OTS_Vesk_LogFiles* files = nullptr;
  // Called once when a write or flush fails and the log fences, with the
  // reason ("write to segment-000001.log failed: No space left on
  // device"), so that the owner can say so before any caller comes by. Runs
  // on the flusher thread without the log's lock, and must not call the
  // log. Empty: nothing is called.
  std::function<void(const std::string& reason)> on_fence = nullptr;
};

class ZV_OTS_Vesk_FileDecisionLog final : public ZV_OTS_Vesk_DecisionLog {
 public:
  // Does no file operation; open() does. Copies `options`.
  explicit ZV_OTS_Vesk_FileDecisionLog(ZV_OTS_Vesk_FileDecisionLogOptions options);
  // Flushes the appended records still waiting (unless fenced), stops the
  // flusher, closes the segment and releases LOCK. No force() or append()
  // may be running or come later.
  ~ZV_OTS_Vesk_FileDecisionLog() override;
  ZV_OTS_Vesk_FileDecisionLog(const ZV_OTS_Vesk_FileDecisionLog&) = delete;
  ZV_OTS_Vesk_FileDecisionLog& operator=(const ZV_OTS_Vesk_FileDecisionLog&) = delete;

  // DecisionLog.h. open() is called once, before the others; it may throw
  // in_use (LOCK held), corrupt (see above) or io (the folder cannot be made,
  // read or written: the message names the file and the error). An open()
  // that throws releases LOCK; the object can then only be destroyed.
  ZV_OTS_Vesk_LogRecovery open() override ZV_EXCLUDES(m_mutex);
  void force(const ZV_OTS_Vesk_LogRecord& record) override ZV_EXCLUDES(m_mutex);
  void append(const ZV_OTS_Vesk_LogRecord& record) override ZV_EXCLUDES(m_mutex);
  bool fenced() const override ZV_EXCLUDES(m_mutex);
  std::uint64_t flushes() const override ZV_EXCLUDES(m_mutex);  // Stats::flushes

  // Counts since open(), for tests, the benchmark and an operator.
  struct Stats {
    std::uint64_t forced = 0;             // records force() handed over
    std::uint64_t appended = 0;           // records append() handed over
    std::uint64_t flushes = 0;            // fdatasync calls on segments that succeeded
    std::uint64_t segments_created = 0;   // by open() and by roll-over
    std::uint64_t segments_removed = 0;   // by open() and after flushes
    std::uint64_t torn_bytes_dropped = 0; // by open(), from the end of the last segment
  };
  Stats stats() const ZV_EXCLUDES(m_mutex);

  // The segment files of the log, oldest first (names, without the folder).
  std::vector<std::string> segments() const ZV_EXCLUDES(m_mutex);

  // "segment-000042.log" for 42.
  static std::string segment_name(std::uint64_t number);

  // One record as read_all() finds it.
  struct Found {
    std::string segment;  // file name
    std::uint64_t offset = 0;
    ZV_OTS_Vesk_LogRecord record;
  };
  // Every record in the folder `dir`, in log order, for an operator's tool:
  // writes nothing (a torn end is skipped, not truncated) and takes LOCK
  // shared only, so it refuses (in_use) while a log has the folder open.
  // Throws ZV_OTS_Vesk_DecisionLogError (in_use, corrupt, io). `files`:
  // as in the options.
  static std::vector<Found> read_all(const std::string& dir,
                                     ZV_OTS_Vesk_LogFiles* files = nullptr);

  // What salvage() found (and, when asked, did) in one damaged segment.
  struct Salvaged {
    std::string segment;                                          // file name
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped;  // byte ranges [from, to)
    std::size_t kept = 0;                                         // good records left
    std::string moved_to;  // with `write`: where the damaged file went
  };
  // For an operator whose log stops the start with a damaged record: finds
  // in every segment of the folder `dir` the bytes that are not whole,
  // right frames (a damaged record, a torn end) and the good records around
  // them. With `write`, replaces each damaged segment by its good frames,
  // byte for byte (written to a new file and fsynced first), and moves the
  // damaged file into `dir/damaged/` (never deleted), then fsyncs the
  // folders; the next open() then starts. What the dropped bytes held is
  // lost: a decision among them counts as never made. Takes LOCK shared
  // (exclusive with `write`), so it refuses (in_use) while a log has the
  // folder open. Throws ZV_OTS_Vesk_DecisionLogError: in_use, io, corrupt
  // (a segment missing between the first and the last, which dropping
  // bytes cannot mend). Returns only the damaged segments.
  static std::vector<Salvaged> salvage(const std::string& dir, bool write,
                                       ZV_OTS_Vesk_LogFiles* files = nullptr);

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::size_t live = 0;  // live transactions with records in it
  };
  // A record in the buffer: what the live counts need of it.
  struct Pending {
    ZV_OTS_Vesk_LogRecord::Type type;
    std::string key;
  };

  // open() past its first check; on failure open() releases what this took.
  ZV_OTS_Vesk_LogRecovery open_locked() ZV_EXCLUDES(m_mutex);
  // Frames `record` (stamping the time) and puts it in the buffer. Returns
  // its sequence number. Throws fenced or invalid.
  std::uint64_t enqueue(const ZV_OTS_Vesk_LogRecord& record, bool forced) ZV_REQUIRES(m_mutex);
  void throw_if_fenced() const ZV_REQUIRES(m_mutex);
  // The flusher thread's loop.
  void flush_loop() ZV_EXCLUDES(m_mutex);
  // Writes `batch` to the current segment (starting the next one first when
  // the current one is full) and fdatasyncs it. Flusher only, without the
  // mutex; on failure returns false with the reason in `error`.
  bool write_batch(const std::string& batch, std::string& error) ZV_EXCLUDES(m_mutex);
  // Opens segment `number` for appending and fsyncs the folder; the
  // descriptor, or -1 with `error` set.
  int create_segment(std::uint64_t number, std::string& error);
  // Counts `records`, now durable in segment `number`, into the live
  // counts.
  void settle(const std::vector<Pending>& records, std::uint64_t number) ZV_REQUIRES(m_mutex);
  // Marks `key` live in segment `number`.
  void note_live(const std::string& key, std::uint64_t number) ZV_REQUIRES(m_mutex);
  // Ends `key`: it no longer keeps any segment.
  void note_end(const std::string& key) ZV_REQUIRES(m_mutex);
  // Takes the leading segments with no live transaction, except the
  // current one, off m_segments.
  void take_removable(std::vector<std::uint64_t>& removable) ZV_REQUIRES(m_mutex);
  // Deletes the segments `numbers` in order, fsyncing the folder after
  // each; false with `error` set when one fails.
  bool remove_segments(const std::vector<std::uint64_t>& numbers, std::string& error);
  // fsync of the folder; false with `error` set when it fails.
  bool sync_dir(std::string& error);
  // Reads, bumps and persists EPOCH; the new value. Throws io or corrupt.
  std::uint64_t bump_epoch();
  std::string path(const std::string& name) const { return m_options.dir + "/" + name; }

  const ZV_OTS_Vesk_FileDecisionLogOptions m_options;
  ZV_OTS_Vesk_LogFiles& m_files;

  // The flusher's own, or open()'s before the flusher starts and the
  // destructor's after it ends: no lock.
  int m_fd = -1;                    // the current segment
  std::uint64_t m_segment_size = 0; // bytes in the current segment
  std::uint64_t m_current = 0;      // the current segment's number
  bool m_removal_stopped = false;   // a removal failed: no more this run
  int m_lock_fd = -1;               // LOCK, held until the destructor (-2: open() failed)
  std::thread m_flusher;

  mutable ZV_Mutex m_mutex;  // a leaf (see the lock order above)
  // The flusher waits here for records to write; force() waits on m_done.
  std::condition_variable_any m_work;
  std::condition_variable_any m_done;
  bool m_opened ZV_GUARDED_BY(m_mutex) = false;
  bool m_stopping ZV_GUARDED_BY(m_mutex) = false;
  bool m_fenced ZV_GUARDED_BY(m_mutex) = false;
  std::string m_fence_reason ZV_GUARDED_BY(m_mutex);
  std::string m_buffer ZV_GUARDED_BY(m_mutex);           // frames not yet written
  std::vector<Pending> m_buffered ZV_GUARDED_BY(m_mutex); // their records, in order
  std::uint64_t m_queued ZV_GUARDED_BY(m_mutex) = 0;     // records put in the buffer
  std::uint64_t m_taken ZV_GUARDED_BY(m_mutex) = 0;      // ... taken by the flusher
  std::uint64_t m_durable ZV_GUARDED_BY(m_mutex) = 0;    // ... written and synced
  std::uint64_t m_wanted ZV_GUARDED_BY(m_mutex) = 0;     // highest forced one
  std::deque<Segment> m_segments ZV_GUARDED_BY(m_mutex); // oldest first; back is current
  // Each live transaction's segments.
  std::unordered_map<std::string, std::set<std::uint64_t>> m_live ZV_GUARDED_BY(m_mutex);
  Stats m_stats ZV_GUARDED_BY(m_mutex);
};

#endif
