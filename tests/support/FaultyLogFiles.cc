/*
 * Passes file operations to the POSIX implementation, but lets a test make write, fdatasync and
 * open fail. The first two compare a running call count with a threshold, while open looks for a
 * text in the path. A forced failure returns -1 with errno set, as the system call would; in write
 * and fdatasync it also sets m_failed, after which note_call() counts what follows.
 */
#include "tests/support/FaultyLogFiles.h"

#include <cerrno>

#include "log/PosixLogFiles.h"

namespace ZV_Test {

namespace {

ZV_OTS_Vesk_PosixLogFiles& posix() { return ZV_OTS_Vesk_PosixLogFiles::instance(); }

}  // namespace

void FaultyLogFiles::fail_fdatasync(int err, long after) {
  m_sync_errno = err;
  // The threshold is absolute: with 3 calls made and `after` 2 it becomes 5, so calls 3 and 4,
  // numbered from zero, go through and call 5 fails. It is stored after the errno, so a thread
  // that sees the threshold sees its errno too.
  m_sync_fail_at = m_fdatasyncs.load() + after;
}

void FaultyLogFiles::fail_write(int err, long after, bool short_first) {
  m_write_errno = err;
  m_short_first = short_first;
  m_write_fail_at = m_writes.load() + after;
}

void FaultyLogFiles::fail_open(int err, const std::string& part) {
  ZV_MutexLock lock(m_mutex);
  m_open_part = part;
  m_open_errno = err;
}

void FaultyLogFiles::note_call() {
  if (m_failed.load()) ++m_after_failure;
}

int FaultyLogFiles::open(const std::string& path, int flags, mode_t mode) {
  {
    ZV_MutexLock lock(m_mutex);
    // An empty text is found in every path, so it has to be ruled out first.
    if (!m_open_part.empty() && path.find(m_open_part) != std::string::npos) {
      errno = m_open_errno;
      return -1;
    }
  }
  return posix().open(path, flags, mode);
}

int FaultyLogFiles::close(int fd) { return posix().close(fd); }

ssize_t FaultyLogFiles::write(int fd, const void* data, size_t n) {
  // Comes before m_failed can be set below, so the first failed call does not count itself.
  note_call();
  const long k = m_writes++;
  const long at = m_write_fail_at.load();
  if (at >= 0 && k >= at) {
    // Half of one byte is zero, so a one-byte write fails at once. A 100-byte write passes on 50
    // and leaves m_failed clear, which makes the next write the first failure.
    if (k == at && m_short_first.load() && n > 1) {
      return posix().write(fd, data, n / 2);  // short, not failed: the next call fails
    }
    m_failed = true;
    errno = m_write_errno.load();
    return -1;
  }
  return posix().write(fd, data, n);
}

ssize_t FaultyLogFiles::pread(int fd, void* data, size_t n, off_t offset) {
  return posix().pread(fd, data, n, offset);
}

int FaultyLogFiles::fdatasync(int fd) {
  note_call();
  const long k = m_fdatasyncs++;
  const long at = m_sync_fail_at.load();
  if (at >= 0 && k >= at) {
    m_failed = true;
    errno = m_sync_errno.load();
    return -1;
  }
  return posix().fdatasync(fd);
}

int FaultyLogFiles::fsync(int fd) { return posix().fsync(fd); }
int FaultyLogFiles::ftruncate(int fd, off_t length) { return posix().ftruncate(fd, length); }
int FaultyLogFiles::flock(int fd, int operation) { return posix().flock(fd, operation); }
int FaultyLogFiles::rename(const std::string& from, const std::string& to) {
  return posix().rename(from, to);
}
int FaultyLogFiles::unlink(const std::string& path) { return posix().unlink(path); }
int FaultyLogFiles::mkdir(const std::string& path, mode_t mode) { return posix().mkdir(path, mode); }
int FaultyLogFiles::file_size(int fd, off_t& size) { return posix().file_size(fd, size); }
int FaultyLogFiles::list(const std::string& dir, std::vector<std::string>& names) {
  return posix().list(dir, names);
}

}  // namespace ZV_Test
