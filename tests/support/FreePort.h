// ZV_Test::free_port: a loopback TCP port that was free a moment ago, for a
// daemon that must listen on a fixed port (another process may take it
// meanwhile, which the caller then sees as a start-up failure).
#ifndef ZV_TESTS_SUPPORT_FREE_PORT_H
#define ZV_TESTS_SUPPORT_FREE_PORT_H

namespace ZV_Test {

int free_port();

}  // namespace ZV_Test

#endif
