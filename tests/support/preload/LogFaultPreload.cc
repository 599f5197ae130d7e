// The library of LogFaultPreload.h: the C library's file calls, wrapped to
// fail on the decision log's files as the test's environment asks.
#include "tests/support/preload/LogFaultPreload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/ZV_Mutex.h"

namespace {

namespace P = ZV_Test::LogFaultPreload;

// RTLD_NEXT finds the definition that comes after this library in the search order. A plain call
// by name would land in the wrapper below and recurse without end.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library's own calls, looked up once.
struct Real {
  int (*open)(const char*, int, ...) = next<int (*)(const char*, int, ...)>("open");
  int (*open64)(const char*, int, ...) = next<int (*)(const char*, int, ...)>("open64");
  int (*openat)(int, const char*, int, ...) = next<int (*)(int, const char*, int, ...)>("openat");
  int (*openat64)(int, const char*, int, ...) =
      next<int (*)(int, const char*, int, ...)>("openat64");
  int (*close)(int) = next<int (*)(int)>("close");
  ssize_t (*write)(int, const void*, size_t) = next<ssize_t (*)(int, const void*, size_t)>("write");
  int (*fsync)(int) = next<int (*)(int)>("fsync");
  int (*fdatasync)(int) = next<int (*)(int)>("fdatasync");
};

// Built on the first call, so a wrapper also works when some other library opens a file before
// this one's globals are initialised.
const Real& real() {
  static const Real r;
  return r;
}

enum class Call { none, write, fsync, fdatasync };

// Takes a listed name or a positive number: "ENOSPC" gives ENOSPC and "5" gives 5. Null, empty,
// zero, negative or unknown text gives EIO, so a failure never carries errno 0.
int errno_named(const char* text) {
  if (!text || !*text) return EIO;
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EDQUOT", EDQUOT}};
  for (const auto& n : names) {
    if (std::strcmp(n.name, text) == 0) return n.value;
  }
  const int value = std::atoi(text);
  return value > 0 ? value : EIO;
}

// What the environment asked for, read once.
struct Plan {
  std::string dir;
  Call call = Call::none;
  long after = 0;
  int err = EIO;
  std::string counts;

  // Without a directory the defaults stay: no call fails and no counts file is written. With one,
  // an unset kAfter means 0, so the first call of the chosen kind fails already.
  Plan() {
    const char* d = std::getenv(P::kDir);
    if (!d || !*d) return;
    dir = d;
    const char* c = std::getenv(P::kCall);
    const std::string name = c ? c : "";
    // An unknown or unset name gives Call::none: calls are still counted, but none is made to
    // fail.
    call = name == "write"       ? Call::write
           : name == "fsync"     ? Call::fsync
           : name == "fdatasync" ? Call::fdatasync
                                 : Call::none;
    const char* a = std::getenv(P::kAfter);
    after = a ? std::atol(a) : 0;
    err = errno_named(std::getenv(P::kErrno));
    const char* k = std::getenv(P::kCounts);
    counts = k ? k : "";
  }
};

const Plan& plan() {
  static const Plan p;
  return p;
}

constexpr int kMaxFd = 1 << 16;
// Indexed by descriptor, 0 to 65535; a higher one is never watched.
std::atomic<bool> g_watched[kMaxFd];
std::atomic<long> g_writes{0}, g_fsyncs{0}, g_fdatasyncs{0}, g_failed{0}, g_after_failure{0};
std::atomic<bool> g_has_failed{false};
ZV_Mutex g_counts_mutex;  // a leaf: serialises the writes of the counts file

// Compares the path as the caller passed it, by characters and not by folder: the prefix /a/log
// also matches /a/log2/x. The flag is stored for a path that does not match too, so a reused
// number does not inherit the old one. A failed open returns at once, which leaves its errno
// alone.
void note_open(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFd) return;
  const Plan& p = plan();
  g_watched[fd] = !p.dir.empty() && path && std::strncmp(path, p.dir.c_str(), p.dir.size()) == 0;
}

bool watched(int fd) { return fd >= 0 && fd < kMaxFd && g_watched[fd].load(); }

void write_counts() {
  const Plan& p = plan();
  if (p.counts.empty()) return;
  // The text must fit, as n is also the length written: names 38, separators 10 and five values of
  // at most 20 characters make 148.
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%s %ld\n%s %ld\n%s %ld\n%s %ld\n%s %ld\n",
                              P::kWrites, g_writes.load(), P::kFsyncs, g_fsyncs.load(),
                              P::kFdatasyncs, g_fdatasyncs.load(), P::kFailed, g_failed.load(),
                              P::kAfterFailure, g_after_failure.load());
  const int saved = errno;
  ZV_MutexLock lock(g_counts_mutex);
  // The wrappers would not do here: with a counts file under the watched prefix, its own write
  // would be counted and come back to this function while the lock is held.
  const int fd = real().open(p.counts.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (real().write(fd, text, static_cast<size_t>(n)) != n) {
      // A counts file that cannot be written shows as missing counts.
    }
    real().close(fd);
  }
  // The caller's errno must not show the bookkeeping.
  errno = saved;
}

// Counts a call of `call` on a watched descriptor, the `count`-th of its
// kind; whether it is to fail (errno set).
bool counted_fails(Call call, long count) {
  // Tested before this call can set the flag, so the first failure does not count as coming after
  // itself. With kCall "write" and kAfter 2, writes 1 and 2 pass, write 3 makes failed 1 and
  // after_failure 0, and write 4 makes them 2 and 1.
  if (g_has_failed.load()) ++g_after_failure;
  const Plan& p = plan();
  const bool fail = p.call == call && count > p.after;
  if (fail) {
    ++g_failed;
    g_has_failed = true;
  }
  write_counts();
  if (fail) errno = p.err;
  return fail;
}

// Reads the mode only when the flags say the caller passed one; fetching an absent argument is
// undefined. O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the whole mask.
mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                               : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real().open(path, flags, mode);
  note_open(fd, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real().open64(path, flags, mode);
  note_open(fd, path);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real().openat(dirfd, path, flags, mode);
  note_open(fd, path);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real().openat64(dirfd, path, flags, mode);
  note_open(fd, path);
  return fd;
}

// The fortified variants, which callers built with _FORTIFY_SOURCE use for
// opens without a mode.
int __open_2(const char* path, int flags) {
  const int fd = real().open(path, flags, 0);
  note_open(fd, path);
  return fd;
}

int __open64_2(const char* path, int flags) {
  const int fd = real().open64(path, flags, 0);
  note_open(fd, path);
  return fd;
}

int __openat_2(int dirfd, const char* path, int flags) {
  const int fd = real().openat(dirfd, path, flags, 0);
  note_open(fd, path);
  return fd;
}

int close(int fd) {
  // Cleared before the real close: once that frees the number, another thread may get it from
  // open, and a late clear would unwatch the new file.
  if (fd >= 0 && fd < kMaxFd) g_watched[fd] = false;
  return real().close(fd);
}

ssize_t write(int fd, const void* data, size_t n) {
  // The increment runs for watched descriptors only, and its result is this call's own ordinal, so
  // two threads never share one.
  if (watched(fd) && counted_fails(Call::write, ++g_writes)) return -1;
  return real().write(fd, data, n);
}

int fsync(int fd) {
  if (watched(fd) && counted_fails(Call::fsync, ++g_fsyncs)) return -1;
  return real().fsync(fd);
}

int fdatasync(int fd) {
  // Counted apart from fsync: kAfter applies to the ordinal within the chosen kind, so fsync calls
  // do not use up the successes of fdatasync.
  if (watched(fd) && counted_fails(Call::fdatasync, ++g_fdatasyncs)) return -1;
  return real().fdatasync(fd);
}

}  // extern "C"
