/*
 * Reads small files with a size limit and publishes new ones under their final name in one step.
 * create() looks for the file first, then goes through temporary file, fsync, link and folder
 * fsync, and ends by reading the file back, so its result is what the name holds. Failures become
 * exceptions that carry the file's role and path, with descriptors closed before the throw.
 */
#include "log/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why,
                       int err) {
  throw std::runtime_error(what + " " + path + ": " + why + ": " + std::strerror(err));
}

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why) {
  throw std::runtime_error(what + " " + path + ": " + why);
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> ZV_OTS_Vesk_WholeFile::read(const std::string& what,
                                                       const std::string& path,
                                                       std::size_t max_bytes, bool owner_only) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; a file that exists but cannot be opened throws, so
    // create() does not take it for a new one.
    if (errno == ENOENT) return std::nullopt;
    fail(what, path, "cannot open", errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail(what, path, "cannot stat", err);
  }
  // 077 covers every group and other bit, so write or execute permission is refused as well as
  // read.
  if (owner_only && (st.st_mode & 077) != 0) {
    ::close(fd);
    fail(what, path, "others than its owner may read it (mode must be 0600)");
  }
  // One byte more than allowed tells a file that is too long.
  std::vector<char> buf(max_bytes + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(what, path, "cannot read", err);
    }
    // Ends at end of file or when the buffer is full. With a limit of 32 the buffer is 33: a
    // 32-byte file reads 32, then 0, and passes; a 40-byte one stops at 33 and is refused.
    if (n == 0 || (got += static_cast<std::size_t>(n)) == buf.size()) break;
  }
  ::close(fd);
  if (got > max_bytes) fail(what, path, "holds " + std::to_string(got) + "+ bytes");
  return std::string(buf.data(), got);
}

std::string ZV_OTS_Vesk_WholeFile::create(const std::string& what, const std::string& path,
                                          const std::string& content, mode_t mode,
                                          std::size_t max_bytes, bool owner_only) {
  if (std::optional<std::string> there = read(what, path, max_bytes, owner_only)) return *there;
  // A name of this process's own, so that two creators never share one.
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(reinterpret_cast<std::uintptr_t>(&content));
  // O_EXCL refuses a leftover of the same name instead of writing into it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail(what, path, "cannot create " + temp, errno);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int err = ok ? 0 : (errno ? errno : ENOSPC);
  // The data must reach the disk before the name exists, or a crash could leave the name on an
  // empty or partial file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  // link() never replaces an existing file, whereas rename() would overwrite the winner's.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  ::unlink(temp.c_str());
  // EEXIST means another creator was first, which is a normal outcome here.
  if (!ok && err != EEXIST) fail(what, path, "cannot write", err);
  // Ours or the one another creator linked first: the file is what counts.
  const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Makes the new name itself survive a crash. The loser of a race does this too, so neither
  // returns content whose name might be lost.
  if (dir < 0 || ::fsync(dir) != 0) {
    err = errno;
    if (dir >= 0) ::close(dir);
    fail(what, path, "cannot fsync its folder", err);
  }
  ::close(dir);
  // Reading back also applies the size and permission checks to a file another creator made.
  std::optional<std::string> there = read(what, path, max_bytes, owner_only);
  if (!there) fail(what, path, "vanished after it was made");
  return *there;
}
