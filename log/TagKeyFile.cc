/*
 * Returns the key stored at a path, making one from the kernel's random source when there is none.
 * Reading and creating are left to ZV_OTS_Vesk_WholeFile; this code adds the random bytes and the
 * exact length check.
 */
#include "log/TagKeyFile.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "log/WholeFile.h"

namespace {

constexpr const char* kWhat = "tag key file";

// `key` when it has the length of a key.
std::string checked(const std::string& path, const std::string& key) {
  // read() refuses only files that are too long, so a short one, say 20 bytes, is caught here.
  if (key.size() != ZV_OTS_Vesk_TagKeyFile::kKeyBytes) {
    throw std::runtime_error(std::string(kWhat) + " " + path + ": holds " +
                             std::to_string(key.size()) + " bytes, not " +
                             std::to_string(ZV_OTS_Vesk_TagKeyFile::kKeyBytes));
  }
  return key;
}

}  // namespace

std::string ZV_OTS_Vesk_TagKeyFile::read_or_create(const std::string& path) {
  if (std::optional<std::string> key = ZV_OTS_Vesk_WholeFile::read(kWhat, path, kKeyBytes, true)) {
    return checked(path, *key);
  }
  std::string key(kKeyBytes, '\0');
  std::size_t got = 0;
  while (got < kKeyBytes) {
    // getrandom() may return fewer bytes than asked for, so the loop fills the rest from `got` on.
    const ssize_t n = ::getrandom(key.data() + got, kKeyBytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::runtime_error(std::string(kWhat) + " " + path + ": getrandom: " +
                               std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // The result may be another creator's key rather than `key`, so the returned bytes are the ones
  // to use.
  return checked(path, ZV_OTS_Vesk_WholeFile::create(kWhat, path, key, 0600, kKeyBytes, true));
}
