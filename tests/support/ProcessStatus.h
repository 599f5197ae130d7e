// ZV_Test process status: what /proc says about another process of the
// test (the daemon, a peer), for bounds on what an input may cost it.
#ifndef ZV_TESTS_SUPPORT_PROCESS_STATUS_H
#define ZV_TESTS_SUPPORT_PROCESS_STATUS_H

#include <sys/types.h>

#include <chrono>
#include <string>

namespace ZV_Test {

// Its resident memory (VmRSS) in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);

// The CPU time it has used, user and system together.
std::chrono::milliseconds cpu_time(pid_t pid);

// How many file descriptors it has open; -1 when they cannot be listed.
int open_descriptors(pid_t pid);

// Its soft limit on open files, as /proc/PID/limits says it ("unlimited"
// as it is); "" when it cannot be read.
std::string open_file_limit(pid_t pid);

}  // namespace ZV_Test

#endif
