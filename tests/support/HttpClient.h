// ZV_Test::HttpClient: a small HTTP/1.1 client over loopback for the tests
// of the service's HTTP endpoint, raw enough to send what a browser never
// would. Every call is bounded in time.
#ifndef ZV_TESTS_SUPPORT_HTTP_CLIENT_H
#define ZV_TESTS_SUPPORT_HTTP_CLIENT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ZV_Test {

struct HttpAnswer {
  int status = 0;       // 0: no answer (closed, reset or timed out)
  std::string head;     // status line and fields
  std::string body;
};

// HOST and PORT of "http://HOST:PORT/..." (or "HOST:PORT").
struct HttpTarget {
  std::string host;
  std::uint16_t port = 0;
  static HttpTarget parse(const std::string& url);
};

// A connected socket, closed by the destructor.
class HttpConnection {
 public:
  // Connects; throws std::runtime_error when it cannot within `timeout`.
  // `receive_buffer` > 0 makes the socket's receive buffer that small, so
  // that answers the test does not read soon hold the server back.
  explicit HttpConnection(const HttpTarget& target,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5),
                          int receive_buffer = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends all of `bytes`; false when the peer closed or reset (or the
  // time ran out).
  bool send(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads one answer (head, then Content-Length bytes, or to the end);
  // status 0 when none came whole within `timeout`.
  HttpAnswer receive(bool head_request = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Shuts this side for sending: the peer reads end of file after what was
  // sent, and answers can still be received.
  void shutdown_send();
  // Whether the peer has closed (reading gives end of file or a reset)
  // within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  int m_fd = -1;
  std::string m_pending;
};

// GET (or another method) of `path` on a new connection, with
// "Connection: close".
HttpAnswer http_request(const HttpTarget& target, const std::string& path,
                        const std::string& method = "GET");

}  // namespace ZV_Test

#endif
