// What /proc tells about a process the test started.
#ifndef ZV_TESTS_SUPPORT_PROCESS_STATUS_H
#define ZV_TESTS_SUPPORT_PROCESS_STATUS_H

#include <sys/types.h>

namespace ZV_Test {

// The resident set of `pid` in KiB (-1 when unknown).
long resident_kib(pid_t pid);

}  // namespace ZV_Test

#endif
