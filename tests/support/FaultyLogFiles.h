// ZV_Test::FaultyLogFiles: the decision log's file operations
// (log/LogFiles.h) on the real disk, with failures a test switches on: the
// fdatasync or write calls fail with a chosen errno from a chosen call on,
// or the opens of names that contain a chosen text. It counts the calls,
// so that tests see how many flushes a log made and that it touched the
// disk no more after a failure.
//
// Thread-safe: the log calls it from its flusher thread while the test
// reads the counts.
#ifndef ZV_TESTS_SUPPORT_FAULTY_LOG_FILES_H
#define ZV_TESTS_SUPPORT_FAULTY_LOG_FILES_H

#include <atomic>
#include <string>

#include "log/LogFiles.h"
#include "platform/base/ZV_Mutex.h"

namespace ZV_Test {

class FaultyLogFiles : public ZV_OTS_Vesk_LogFiles {
 public:
  // From the (after+1)-th fdatasync on (counted from now), each fails with
  // `err` without syncing.
  void fail_fdatasync(int err, long after = 0);
  // From the (after+1)-th write on, each fails with `err`; with `short_first`
  // the first failing one writes half its bytes and reports that, as a disk
  // that fills up in the middle of a write does.
  void fail_write(int err, long after = 0, bool short_first = false);
  // Every open of a path containing `part` fails with `err` ("" stops it).
  void fail_open(int err, const std::string& part);

  long fdatasyncs() const { return m_fdatasyncs.load(); }  // calls, failed ones included
  long writes() const { return m_writes.load(); }
  // write and fdatasync calls made after the first one that was failed.
  long calls_after_failure() const { return m_after_failure.load(); }

  int open(const std::string& path, int flags, mode_t mode) override ZV_EXCLUDES(m_mutex);
  int close(int fd) override;
  ssize_t write(int fd, const void* data, size_t n) override;
  ssize_t pread(int fd, void* data, size_t n, off_t offset) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int flock(int fd, int operation) override;
  int rename(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int file_size(int fd, off_t& size) override;
  int list(const std::string& dir, std::vector<std::string>& names) override;

 private:
  void note_call();

  std::atomic<long> m_fdatasyncs{0};
  std::atomic<long> m_writes{0};
  std::atomic<long> m_after_failure{0};
  std::atomic<bool> m_failed{false};
  std::atomic<long> m_sync_fail_at{-1};  // the fdatasync count from which they fail; -1 never
  std::atomic<int> m_sync_errno{0};
  std::atomic<long> m_write_fail_at{-1};
  std::atomic<int> m_write_errno{0};
  std::atomic<bool> m_short_first{false};
  ZV_Mutex m_mutex;  // a leaf
  std::string m_open_part ZV_GUARDED_BY(m_mutex);
  int m_open_errno ZV_GUARDED_BY(m_mutex) = 0;
};

}  // namespace ZV_Test

#endif
