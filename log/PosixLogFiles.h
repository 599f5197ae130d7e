// ZV_OTS_Vesk_PosixLogFiles: the log's file operations as the system
// calls themselves (each retried on EINTR). No state; thread-safe.
#ifndef ZV_OTS_VESK_LOG_POSIX_LOG_FILES_H
#define ZV_OTS_VESK_LOG_POSIX_LOG_FILES_H

#include "log/LogFiles.h"

class ZV_OTS_Vesk_PosixLogFiles : public ZV_OTS_Vesk_LogFiles {
 public:
  // One shared instance, never destroyed (what the log uses when it is
  // given none).
  static ZV_OTS_Vesk_PosixLogFiles& instance();

  int open(const std::string& path, int flags, mode_t mode) override;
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
};

#endif
