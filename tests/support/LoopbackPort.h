// ZV_Test::free_loopback_port: a TCP port for a server that a test or the
// benchmark starts on 127.0.0.1.
#ifndef ZV_TESTS_SUPPORT_LOOPBACK_PORT_H
#define ZV_TESTS_SUPPORT_LOOPBACK_PORT_H

namespace ZV_Test {

// A TCP port that is free on 127.0.0.1 at this moment (bound and released).
// Throws std::runtime_error when none can be had.
int free_loopback_port();

}  // namespace ZV_Test

#endif
