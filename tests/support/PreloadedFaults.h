// ZV_Test::PreloadedFaults: a failing disk under the decision log of the
// programs a test starts, through the test-only preload library
// (tests/support/preload/LogFaultPreload.h): while an object lives, this
// process's environment carries LD_PRELOAD and the library's settings, so
// every program started meanwhile (the daemon) has them; the destructor
// puts the environment back as it was.
//
// Not thread-safe: made, used and destroyed on the test's main thread while
// no other thread starts a program.
#ifndef ZV_TESTS_SUPPORT_PRELOADED_FAULTS_H
#define ZV_TESTS_SUPPORT_PRELOADED_FAULTS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ZV_Test {

class PreloadedFaults {
 public:
  // Which call fails: `call` ("write", "fsync" or "fdatasync") succeeds
  // `after` times on the files whose path starts with the folder, then
  // fails with `error` ("EIO", "ENOSPC", ...) each time.
  struct Plan {
    std::string call;
    long after = 0;
    std::string error = "EIO";
  };

  // Watches the files below `dir`; the library writes its counts to
  // `counts_file`. ASAN_OPTIONS gets verify_asan_link_order=0, since the
  // library comes before an AddressSanitizer runtime in a sanitized build.
  PreloadedFaults(const std::string& dir, const Plan& plan, std::string counts_file);
  // restore().
  ~PreloadedFaults();
  PreloadedFaults(const PreloadedFaults&) = delete;
  PreloadedFaults& operator=(const PreloadedFaults&) = delete;

  // Puts the environment back as it was (programs started from now on run
  // without the library); the counts stay readable. Idempotent.
  void restore();

  // The count `name` (LogFaultPreload's kWrites, kFailed, ...) as the
  // library wrote it last; 0 before it wrote any.
  long count(const std::string& name) const;

  // The library's path in the build tree.
  static std::string library();

 private:
  void set(const std::string& name, const std::string& value);

  const std::string m_counts_file;
  // The variables this object set, with their earlier values.
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace ZV_Test

#endif
