// ZV_Test::unique_node_name: a node name for a service of a test, which no
// other process of the machine uses (a node name is held machine-wide), the
// same for every call with the same `prefix` in this process.
#ifndef ZV_TESTS_SUPPORT_NODE_NAME_H
#define ZV_TESTS_SUPPORT_NODE_NAME_H

#include <unistd.h>

#include <string>

namespace ZV_Test {

inline std::string unique_node_name(const std::string& prefix) {
  return prefix + "-" + std::to_string(::getpid());
}

}  // namespace ZV_Test

#endif
