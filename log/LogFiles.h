// ZV_OTS_Vesk_LogFiles: the file operations of the file decision log, as
// one interface so that tests can put a failing disk under the log
// (tests/support/FaultyLogFiles.h); ZV_OTS_Vesk_PosixLogFiles is the real
// one.
//
// Every operation is the POSIX call of the same name: it returns what the
// call returns and, on failure, leaves the error in errno. Descriptors are
// the caller's to close. Implementations are thread-safe: the log calls
// them from its flusher thread and from the threads that open it.
#ifndef ZV_OTS_VESK_LOG_LOG_FILES_H
#define ZV_OTS_VESK_LOG_LOG_FILES_H

#include <sys/types.h>

#include <string>
#include <vector>

class ZV_OTS_Vesk_LogFiles {
 public:
  virtual ~ZV_OTS_Vesk_LogFiles() = default;

  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t write(int fd, const void* data, size_t n) = 0;
  virtual ssize_t pread(int fd, void* data, size_t n, off_t offset) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int fsync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  // The size of the open file `fd` in `size`; 0, or -1 with errno.
  virtual int file_size(int fd, off_t& size) = 0;
  // The names in folder `dir` (without "." and ".."), in `names`; 0, or -1
  // with errno.
  virtual int list(const std::string& dir, std::vector<std::string>& names) = 0;
};

#endif
