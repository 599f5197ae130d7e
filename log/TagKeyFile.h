// ZV_OTS_Vesk_TagKeyFile: the secret key of the keyed tags of object keys
// (platform/base/ZV_KeyedTag.h), kept in a file beside the decision log so
// that tags made before a restart still check after it.
//
// The file holds exactly kKeyBytes random bytes, mode 0600. It is created
// whole or not at all: the bytes go to a temporary file that is fsynced and
// then linked to the file's name (link() fails if the name exists, so of
// two processes creating it at once one wins and both read the winner's
// key), then the folder is fsynced.
//
// Thread-safe: no state; concurrent calls, in one process or several,
// return the same key.
#ifndef ZV_OTS_VESK_LOG_TAG_KEY_FILE_H
#define ZV_OTS_VESK_LOG_TAG_KEY_FILE_H

#include <cstddef>
#include <string>

class ZV_OTS_Vesk_TagKeyFile {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // The key in file `path` (its folder must exist), created with fresh
  // random bytes from getrandom() when the file is missing. Returns the
  // kKeyBytes bytes (the caller owns the copy). Throws std::runtime_error
  // naming the file when it cannot be read or made, has not exactly
  // kKeyBytes bytes, or can be read by other users than its owner.
  static std::string read_or_create(const std::string& path);
};

#endif
