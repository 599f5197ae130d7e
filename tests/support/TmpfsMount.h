// ZV_Test::TmpfsMount: a small tmpfs mounted on a folder for one test, as a
// disk that fills up or turns read-only under a program; the destructor
// unmounts it (lazily when a file in it is still open). Mounting needs
// CAP_SYS_ADMIN: mounted() says whether it worked and error() why not, so
// that a test without the right can skip.
//
// Not thread-safe: one test thread uses it.
#ifndef ZV_TESTS_SUPPORT_TMPFS_MOUNT_H
#define ZV_TESTS_SUPPORT_TMPFS_MOUNT_H

#include <cstddef>
#include <string>

namespace ZV_Test {

class TmpfsMount {
 public:
  // Makes `dir` if missing and mounts a tmpfs of `bytes` (a multiple of the
  // page size) on it.
  TmpfsMount(std::string dir, std::size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return m_mounted; }
  const std::string& error() const { return m_error; }
  const std::string& dir() const { return m_dir; }

  // Mounts it again with `bytes` (its files stay), or read-only / writable.
  // False, with error() set, when the kernel refuses.
  bool resize(std::size_t bytes);
  bool read_only(bool on);

  // Writes the file `name` in it until no space is left; the bytes written.
  std::size_t fill(const std::string& name);

 private:
  bool remount(unsigned long flags, const std::string& data);

  const std::string m_dir;
  std::size_t m_bytes;
  bool m_read_only = false;
  bool m_mounted = false;
  std::string m_error;
};

}  // namespace ZV_Test

#endif
