// The resident memory of a process, as the kernel reports it.
#ifndef ZV_BENCH_RESIDENT_MEMORY_H
#define ZV_BENCH_RESIDENT_MEMORY_H

#include <sys/types.h>

namespace ZV_BenchDriver {

// VmRSS of process `pid` in KiB, read from /proc/PID/status; -1 if the
// file cannot be read or has no VmRSS line. Any thread, no lock.
long vm_rss_kib(pid_t pid);

}  // namespace ZV_BenchDriver

#endif
