#include "server/OpenFileLimit.h"

#include <sys/resource.h>

namespace ZV_Server {

std::uint64_t OpenFileLimit::raise_to_hard() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return current();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is refused for files (the kernel's nr_open
    // caps it); the soft limit then stays as it was.
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  return current();
}

std::uint64_t OpenFileLimit::current() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace ZV_Server
