// ZV_Server::ConnectionBound: keeps the daemon's incoming GIOP connections
// at most a bound, below the open-file limit.
//
// At the open-file limit omniORB's accept loop cannot take the waiting
// connection, finds the listening socket readable again at once and spins,
// and no new client is served until some connection closes. The bound keeps
// the daemon away from that limit: omniORB's serverAcceptConnection
// interceptor runs for every connection it accepts, and when that
// connection takes the count of incoming connections beyond the bound, the
// connection idle the longest (to within omniORB's scan granularity) is
// closed to make room for it: a CloseConnection message, then the socket
// shut down, as omniORB's own scavenger closes an idle connection, so that
// its client reconnects when it next calls. Only when no other connection
// is idle (every one has a request in progress) is the new one refused.
//
// Which connections are idle omniORB keeps itself: the incoming
// connections are giopStrand::passive, and a strand's idle count runs while
// it has no request in progress. Both are read under omniTransportLock, and
// a connection is closed under it, exactly as the scavenger does.
//
// The interceptor runs when a connection is first served: at once in
// omniORB's thread-per-connection mode (the daemon's default), and only
// with its first request in thread-pool mode, where connections that never
// send one are counted (and closed when idle the longest) but bring no
// check of their own.
//
// Process-wide, as omniORB's interceptors are: one bound for the process.
#ifndef ZV_SERVER_CONNECTION_BOUND_H
#define ZV_SERVER_CONNECTION_BOUND_H

#include <cstdint>

namespace ZV_Server {

class ConnectionBound {
 public:
  // Registers the interceptor with the ORB's interceptors (call after
  // ORB_init, before the POA managers are activated) and sets the bound to
  // `limit` (at least 1). A second call only changes the bound.
  static void install(unsigned limit);

  // The bound in force; 0 before install().
  static unsigned limit();

  // How many connections were closed to make room, and how many new ones
  // were refused, since the process started.
  static std::uint64_t closed_idle();
  static std::uint64_t refused();
};

}  // namespace ZV_Server

#endif
