// ZV_Server::OpenFileLimit: the process's limit on open files
// (RLIMIT_NOFILE), raised at start-up.
//
// Every connection costs the daemon a file descriptor, and a daemon started
// with the usual soft limit (1 024) reaches it long before its hard limit.
// omniORB polls its sockets (no select() and its FD_SETSIZE), so
// descriptors above 1 024 are fine.
#ifndef ZV_SERVER_OPEN_FILE_LIMIT_H
#define ZV_SERVER_OPEN_FILE_LIMIT_H

#include <cstdint>

namespace ZV_Server {

class OpenFileLimit {
 public:
  // Raises the soft limit to the hard one (a hard limit of "unlimited" is
  // tried as it is, and the soft one stays where the kernel refuses it).
  // Returns the soft limit in force afterwards. Call before threads that
  // open files exist; no lock.
  static std::uint64_t raise_to_hard();

  // The soft limit in force.
  static std::uint64_t current();
};

}  // namespace ZV_Server

#endif
