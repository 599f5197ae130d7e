/*
 * Passes the log's file operations to the kernel, with results and errno left as the system calls
 * give them. Calls that a signal may interrupt go through one retry helper, while close, rename,
 * unlink, mkdir and the two queries are made once. There is no state, so one shared object serves
 * every thread.
 */
#include "log/PosixLogFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Calls `f` again while it fails with EINTR.
template <typename F>
auto retry(F f) {
  for (;;) {
    auto r = f();
    // errno is looked at only after a -1, as a successful call need not reset it.
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace

ZV_OTS_Vesk_PosixLogFiles& ZV_OTS_Vesk_PosixLogFiles::instance() {
  // Initialised once even when threads race here. As the object is never deleted, code that runs
  // during process exit can still use it.
  static ZV_OTS_Vesk_PosixLogFiles* files = new ZV_OTS_Vesk_PosixLogFiles;
  return *files;
}

int ZV_OTS_Vesk_PosixLogFiles::open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is added whatever the caller passes, so a program started by exec does not inherit
  // the descriptor and, with it, a flock.
  return retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// Not retried: a close that reports EINTR has closed the descriptor.
int ZV_OTS_Vesk_PosixLogFiles::close(int fd) { return ::close(fd); }

ssize_t ZV_OTS_Vesk_PosixLogFiles::write(int fd, const void* data, size_t n) {
  // Only EINTR is retried. A short count is returned as it is, so the caller must write the rest.
  return retry([&] { return ::write(fd, data, n); });
}

ssize_t ZV_OTS_Vesk_PosixLogFiles::pread(int fd, void* data, size_t n, off_t offset) {
  return retry([&] { return ::pread(fd, data, n, offset); });
}

int ZV_OTS_Vesk_PosixLogFiles::fdatasync(int fd) { return retry([&] { return ::fdatasync(fd); }); }

int ZV_OTS_Vesk_PosixLogFiles::fsync(int fd) { return retry([&] { return ::fsync(fd); }); }

int ZV_OTS_Vesk_PosixLogFiles::ftruncate(int fd, off_t length) {
  return retry([&] { return ::ftruncate(fd, length); });
}

int ZV_OTS_Vesk_PosixLogFiles::flock(int fd, int operation) {
  return retry([&] { return ::flock(fd, operation); });
}

int ZV_OTS_Vesk_PosixLogFiles::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int ZV_OTS_Vesk_PosixLogFiles::unlink(const std::string& path) { return ::unlink(path.c_str()); }

int ZV_OTS_Vesk_PosixLogFiles::mkdir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode);
}

int ZV_OTS_Vesk_PosixLogFiles::file_size(int fd, off_t& size) {
  struct stat st {};
  // On failure `size` keeps its old value.
  if (::fstat(fd, &st) != 0) return -1;
  size = st.st_size;
  return 0;
}

int ZV_OTS_Vesk_PosixLogFiles::list(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  names.clear();
  // readdir() returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first. After an error `names` holds what was read so far.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Kept across closedir(), which may set errno itself.
  const int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}
