// ZV_OTS_Vesk_WholeFile: a small file beside the decision log that is
// written once, whole or not at all, and read back whole: the tag key, the
// node the log belongs to.
//
// Creating writes the bytes to a temporary file of this process's own,
// fsyncs it, links it to the file's name (link() fails if the name exists,
// so of two processes creating it at once one wins and both read the
// winner's) and fsyncs the folder.
//
// Thread-safe: no state; concurrent calls, in one process or several, see
// one file.
#ifndef ZV_OTS_VESK_LOG_WHOLE_FILE_H
#define ZV_OTS_VESK_LOG_WHOLE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

class ZV_OTS_Vesk_WholeFile {
 public:
  // The bytes of file `path`, or nothing when it does not exist. Throws
  // std::runtime_error("WHAT PATH: ...", with `what` naming the file's
  // role) when it cannot be read, holds more than `max_bytes`, or, with
  // `owner_only`, can be read by others than its owner.
  static std::optional<std::string> read(const std::string& what, const std::string& path,
                                         std::size_t max_bytes, bool owner_only);

  // Creates `path` (its folder must exist) with `content` and `mode`,
  // unless it exists already; either way returns what the file holds
  // afterwards (another creator's bytes, if it won). Throws
  // std::runtime_error as read() does, or when it cannot be written.
  static std::string create(const std::string& what, const std::string& path,
                            const std::string& content, mode_t mode, std::size_t max_bytes,
                            bool owner_only);
};

#endif
