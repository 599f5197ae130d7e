// ZV_Test::LogFaultPreload: what the test-only library
// libzv_log_fault_preload.so does when a test starts a program with it in
// LD_PRELOAD: a disk under the program's decision log that fails a chosen
// call from a chosen point on. It is never linked into the product; only
// the tests set the environment variables below.
//
// The library wraps open/openat (and their 64 and fortified variants),
// close, write, fsync and fdatasync. A descriptor is watched when the path
// it was opened with starts with kDir's value; every other descriptor goes
// straight to the C library. On watched descriptors:
//   - the call named by kCall ("write", "fsync" or "fdatasync") succeeds
//     kAfter times and from then on fails with kErrno's value (a number or
//     EIO, ENOSPC, EROFS, EDQUOT), without doing anything: a failing write
//     writes nothing, a failing sync syncs nothing;
//   - every write, fsync and fdatasync is counted, and so is each one that
//     comes after the first failure (a program that fenced its log makes
//     none of those: a retried sync shows here).
// After each counted call the counts are written to the file kCounts
// names, as lines "NAME VALUE" (see Counts). Without kDir nothing is
// watched and the library changes nothing.
//
// Thread-safe: the counts are atomic and the counts file is written under a
// lock of the library's own.
#ifndef ZV_TESTS_SUPPORT_PRELOAD_LOG_FAULT_PRELOAD_H
#define ZV_TESTS_SUPPORT_PRELOAD_LOG_FAULT_PRELOAD_H

namespace ZV_Test {
namespace LogFaultPreload {

constexpr const char* kDir = "ZV_LOG_FAULT_DIR";        // path prefix of the watched files
constexpr const char* kCall = "ZV_LOG_FAULT_CALL";      // write, fsync or fdatasync
constexpr const char* kAfter = "ZV_LOG_FAULT_AFTER";    // successes before the failures
constexpr const char* kErrno = "ZV_LOG_FAULT_ERRNO";    // the failures' errno
constexpr const char* kCounts = "ZV_LOG_FAULT_COUNTS";  // where the counts go

// The names of the counts in the counts file.
constexpr const char* kWrites = "write";
constexpr const char* kFsyncs = "fsync";
constexpr const char* kFdatasyncs = "fdatasync";
constexpr const char* kFailed = "failed";                // calls the library failed
constexpr const char* kAfterFailure = "after_failure";  // counted calls after the first failure

}  // namespace LogFaultPreload
}  // namespace ZV_Test

#endif
