// ZV_Test::RawConnection: a plain TCP connection to a server on loopback,
// for tests that hold connections open, send raw GIOP bytes on them and
// watch whether the server closes them.
#ifndef ZV_TESTS_SUPPORT_RAW_CONNECTION_H
#define ZV_TESTS_SUPPORT_RAW_CONNECTION_H

#include <chrono>
#include <cstdint>

#include "tests/support/RawGiop.h"

namespace ZV_Test {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; throws std::runtime_error when it
  // cannot.
  explicit RawConnection(std::uint16_t port);
  // Closes the connection.
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false when the server has closed the connection
  // meanwhile (no SIGPIPE is raised).
  bool send(const Bytes& bytes);

  // The type of the next GIOP message the server sends (1 Reply, 4
  // LocateReply, 5 CloseConnection, ...), its body skipped; -1 when the
  // connection ends or nothing whole comes within `timeout`.
  int read_message(std::chrono::milliseconds timeout);

  // Whether the server closes the connection within `timeout`; what it
  // sends before (a CloseConnection message) is read and dropped.
  bool closed_by_server(std::chrono::milliseconds timeout);

  // Whether the server has closed the connection by now (without waiting).
  bool closed_now() { return closed_by_server(std::chrono::milliseconds(0)); }

 private:
  int m_fd = -1;
  bool m_closed = false;  // the server's end is known to be closed
};

}  // namespace ZV_Test

#endif
