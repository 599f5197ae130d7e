// ZV_OTS_Vesk_HttpServer: a small HTTP/1.1 server for read-only endpoints,
// with every resource bounded, so that what arrives over the socket cannot
// take more than a fixed share of the process.
//
// One thread serves every connection through poll(): a connection that
// sends nothing costs a descriptor and a few hundred bytes, never a thread.
// Bounds (HttpLimits): the number of open connections (beyond it the
// connection idle the longest is closed to make room, else the new one),
// the size of a request head (a longer request line gets 414, longer
// header fields 431), the time to send a whole head (408), the idle time
// of a kept-alive connection, the requests per connection. A request with a
// body is refused (400); any method but GET and HEAD gets 405. After an
// answer that closes the connection the server reads and drops what the
// client still sends for a short while, so that the client sees the answer
// rather than a reset, then closes.
//
// Pipelining: a client may send requests without waiting for the answers.
// Each connection keeps what it received and has not served yet (at most
// max_head_bytes: one head's worth, enough for the parser to decide) and the
// answers it has not sent yet. Every complete request is answered, in the
// order sent, while the unsent answers stay below max_output_bytes; beyond
// that the requests wait. The server reads from a connection only while its
// input has room and its unsent answers are below that bound, so a client
// that sends and never reads fills the socket buffers and its sending
// blocks, while the server keeps for it one head's worth of input and about
// max_output_bytes plus one answer of output.
// Nothing received is dropped or joined to another request, except after an
// answer that closes the connection (a malformed or oversized head, a
// time-out, Connection: close, the last request the connection may make):
// the answers before it go out, then that one, and what followed is dropped.
// The head time-out counts from the moment the server waits for the rest of
// that head: when its first byte arrives, or, for a head that waited in the
// input behind others, when those have been served. A client that shuts its
// side after its requests gets every answer, then the connection closes.
//
// Host: a malformed Host field gets 400 from the parser (see HttpRequest.h:
// "[::1].evil.example", "[::1]x", "[::1]:", "[::1]:12ab", "[::1"); a
// well-formed one naming neither "localhost", a loopback address nor the
// address served gets 421 ("evil.example", "[::2]"), whatever its port. An
// empty Host, or none in HTTP/1.0, is taken as this server.
//
// The handler runs on the server's thread, one request at a time; it must
// not block for long. Nothing here locks anything the handler may hold.
#ifndef ZV_HTTP_HTTP_SERVER_H
#define ZV_HTTP_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/HttpAddress.h"
#include "http/HttpRequest.h"

struct ZV_OTS_Vesk_HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
};

struct ZV_OTS_Vesk_HttpLimits {
  std::size_t max_connections = 64;
  std::size_t max_head_bytes = 8192;
  std::size_t max_header_fields = 64;
  std::size_t max_requests_per_connection = 1000;
  std::chrono::milliseconds head_timeout{5000};   // from the first byte of a head, or from
                                                  // when the requests before it are served
  std::chrono::milliseconds idle_timeout{10000};  // kept alive, nothing sent
  std::chrono::milliseconds drain_time{1000};     // reading after a closing answer
  std::size_t max_drain_bytes = 2 * 1024 * 1024;
  // Unsent answers beyond which a connection's requests wait and nothing
  // more is read from it.
  std::size_t max_output_bytes = 256 * 1024;
};

class ZV_OTS_Vesk_HttpServer {
 public:
  // Answers a GET or HEAD request (the server leaves the body out for HEAD).
  // An exception becomes a 500 answer.
  using Handler = std::function<ZV_OTS_Vesk_HttpResponse(const ZV_OTS_Vesk_HttpRequest&)>;

  // Cannot listen; what() says where and why.
  class StartError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Keeps `handler`; listens nowhere yet.
  ZV_OTS_Vesk_HttpServer(ZV_OTS_Vesk_HttpAddress address, Handler handler,
                         ZV_OTS_Vesk_HttpLimits limits = {});
  // stop().
  ~ZV_OTS_Vesk_HttpServer();
  ZV_OTS_Vesk_HttpServer(const ZV_OTS_Vesk_HttpServer&) = delete;
  ZV_OTS_Vesk_HttpServer& operator=(const ZV_OTS_Vesk_HttpServer&) = delete;

  // Binds the address (only that one), listens and starts the thread.
  // Throws StartError. Called once.
  void start();
  // Stops the thread and closes every connection; returns once the handler
  // runs no more. Idempotent; not to be called from the handler.
  void stop();

  // The port listened on (the free one chosen for port 0), after start().
  std::uint16_t port() const { return m_port; }
  // HOST:PORT listened on, after start().
  std::string address() const { return m_address.text(m_port); }

 private:
  // Everything below runs on the server's thread only.
  struct Connection;
  void run();
  // Whether `c` is to be polled for input: it is draining, or it may still
  // send requests and has room for them (see Pipelining above).
  bool wants_input(const Connection& c) const;
  // Reads what `c` sent (at most what its input has room for) and serves
  // it; drops it when draining. `now`: the time of the poll's wake-up.
  void receive(Connection& c, std::chrono::steady_clock::time_point now);
  // Sends what it can of the answers of `c`, then serves requests that
  // waited for the room.
  void send_some(Connection& c, std::chrono::steady_clock::time_point now);
  // Answers, in order, the complete requests at the front of the input of
  // `c`, while its unsent answers stay below the bound; starts the head
  // time-out of a head left incomplete at the front.
  void serve(Connection& c, std::chrono::steady_clock::time_point now);
  // Appends the answer to `request` (nullptr for a head that was refused) to
  // the output of `c`; `close`: the connection closes after it.
  void answer(Connection& c, const ZV_OTS_Vesk_HttpRequest* request,
              ZV_OTS_Vesk_HttpResponse response, bool close);
  // Once the answer that closes `c` is sent: half-closes and drains, or
  // closes at once when the client has shut its side already.
  void finish_if_sent(Connection& c, std::chrono::steady_clock::time_point now);
  // Whether a request with this (well-formed) Host is for this server.
  bool host_allowed(const ZV_OTS_Vesk_HttpRequest& request) const;

  const ZV_OTS_Vesk_HttpAddress m_address;
  const Handler m_handler;
  const ZV_OTS_Vesk_HttpLimits m_limits;
  int m_listen_fd = -1;
  int m_wake[2] = {-1, -1};  // a pipe: stop() writes, the thread wakes
  std::uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
};

#endif
