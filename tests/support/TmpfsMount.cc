/*
 * Gives a test a small memory-backed disk by mounting tmpfs on a folder, then changes its size or
 * write access in place. A failed mkdir or mount leaves m_mounted false, and the destructor then
 * does nothing. resize() and read_only() both go through remount() and resend what the other last
 * set, from m_bytes and m_read_only, which change only once the kernel has agreed.
 */
#include "tests/support/TmpfsMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ZV_Test {

TmpfsMount::TmpfsMount(std::string dir, std::size_t bytes) : m_dir(std::move(dir)), m_bytes(bytes) {
  // From here on use m_dir: dir has been moved from. A folder that exists already is fine.
  if (::mkdir(m_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    m_error = "mkdir " + m_dir + ": " + std::strerror(errno);
    return;
  }
  const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    m_error = "mount -t tmpfs on " + m_dir + ": " + std::strerror(errno);
    return;
  }
  m_mounted = true;
}

TmpfsMount::~TmpfsMount() {
  if (!m_mounted) return;
  // A program the test started may still hold a file in it: then detach.
  if (::umount2(m_dir.c_str(), 0) != 0) ::umount2(m_dir.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount(unsigned long flags, const std::string& data) {
  // A remount replaces the mount's flags, so nosuid and nodev must be given again or they would be
  // lost.
  if (::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV | flags,
              data.c_str()) != 0) {
    m_error = "remount " + m_dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TmpfsMount::resize(std::size_t bytes) {
  if (!remount(m_read_only ? MS_RDONLY : 0, "size=" + std::to_string(bytes))) return false;
  m_bytes = bytes;
  return true;
}

bool TmpfsMount::read_only(bool on) {
  if (!remount(on ? MS_RDONLY : 0, "size=" + std::to_string(m_bytes))) return false;
  m_read_only = on;
  return true;
}

std::size_t TmpfsMount::fill(const std::string& name) {
  const std::string path = m_dir + "/" + name;
  // O_APPEND makes a file that exists already grow; the result counts just the bytes added now.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::vector<char> block(4096, 'f');
  std::size_t total = 0;
  // Whole pages first, then single bytes into what is left of the last.
  for (std::size_t chunk : {block.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace ZV_Test
