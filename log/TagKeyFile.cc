#include "log/TagKeyFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
  throw std::runtime_error("tag key file " + path + ": " + what + ": " + std::strerror(err));
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error("tag key file " + path + ": " + what);
}

// The key in `path`, or false when the file does not exist.
bool read_key(const std::string& path, std::string& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail(path, "cannot open", errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail(path, "cannot stat", err);
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    fail(path, "others than its owner may read it (mode must be 0600)");
  }
  char buf[ZV_OTS_Vesk_TagKeyFile::kKeyBytes + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(path, "cannot read", err);
    }
    if (n == 0 || (got += static_cast<std::size_t>(n)) == sizeof buf) break;
  }
  ::close(fd);
  if (got != ZV_OTS_Vesk_TagKeyFile::kKeyBytes) {
    fail(path, "holds " + std::to_string(got) + (got > ZV_OTS_Vesk_TagKeyFile::kKeyBytes ? "+" : "") +
                   " bytes, not " + std::to_string(ZV_OTS_Vesk_TagKeyFile::kKeyBytes));
  }
  key.assign(buf, got);
  return true;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string ZV_OTS_Vesk_TagKeyFile::read_or_create(const std::string& path) {
  std::string key;
  if (read_key(path, key)) return key;

  key.resize(kKeyBytes);
  std::size_t got = 0;
  while (got < kKeyBytes) {
    const ssize_t n = ::getrandom(key.data() + got, kKeyBytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, "getrandom", errno);
    got += static_cast<std::size_t>(n);
  }
  // A name of this process's own, so that two creators never share one.
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(reinterpret_cast<std::uintptr_t>(&key));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(path, "cannot create " + temp, errno);
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  int err = ok ? 0 : (errno ? errno : ENOSPC);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  ::unlink(temp.c_str());
  if (!ok && err != EEXIST) fail(path, "cannot write", err);
  // Ours or the one another creator linked first: the file is what counts.
  const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    err = errno;
    if (dir >= 0) ::close(dir);
    fail(path, "cannot fsync its folder", err);
  }
  ::close(dir);
  if (!read_key(path, key)) fail(path, "vanished after it was made");
  return key;
}
