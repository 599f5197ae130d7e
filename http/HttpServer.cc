#include "http/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

namespace {

using Clock = std::chrono::steady_clock;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
  }
  return "Error";
}

// Takes the descriptor by reference and leaves -1 behind, so closing the same member twice does
// nothing; start()'s failure path and stop() both lean on this.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct ZV_OTS_Vesk_HttpServer::Connection {
  int fd = -1;
  std::string in;            // received and not served yet: at most max_head_bytes
  std::string out;           // answers; the first out_sent bytes are sent
  std::size_t out_sent = 0;
  Clock::time_point last_activity;   // last byte read or written
  Clock::time_point head_started{};  // since when the server waits for the rest of
                                     // the head at the front of `in`; {} if it does not
  std::size_t requests = 0;
  bool input_ended = false;        // the client shut its side: nothing more comes
  bool close_after_write = false;  // the closing answer is in `out`: nothing more is served
  bool draining = false;  // answered and half-closed: reading to drop
  Clock::time_point drain_until{};
  std::size_t drained = 0;

  std::size_t unsent() const { return out.size() - out_sent; }
  // Closed at the start of the next round, before anything is polled.
  void close_soon(Clock::time_point now) {
    draining = true;
    drain_until = now;
  }
};

ZV_OTS_Vesk_HttpServer::ZV_OTS_Vesk_HttpServer(ZV_OTS_Vesk_HttpAddress address, Handler handler,
                                               ZV_OTS_Vesk_HttpLimits limits)
    : m_address(std::move(address)), m_handler(std::move(handler)), m_limits(limits) {}

ZV_OTS_Vesk_HttpServer::~ZV_OTS_Vesk_HttpServer() { stop(); }

void ZV_OTS_Vesk_HttpServer::start() {
  const std::string where = m_address.text(m_address.port());
  auto fail = [&](const std::string& what) {
    // The error text is taken before the closes, since close() may change errno. Descriptors not
    // opened yet are still -1 and are skipped.
    const std::string why = std::strerror(errno);
    close_fd(m_listen_fd);
    close_fd(m_wake[0]);
    close_fd(m_wake[1]);
    throw StartError("cannot serve HTTP on " + where + ": " + what + ": " + why);
  };
  socklen_t length = 0;
  const sockaddr_storage sa = m_address.sockaddr(length);
  m_listen_fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) fail("socket");
  const int one = 1;
  setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without this an IPv6 socket bound to the wildcard address could take IPv4 clients too,
  // depending on the system's setting.
  if (m_address.is_ipv6()) setsockopt(m_listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(m_listen_fd, reinterpret_cast<const sockaddr*>(&sa), length) != 0) fail("bind");
  if (::listen(m_listen_fd, 128) != 0) fail("listen");
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    fail("getsockname");
  }
  m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The pipe and m_port are ready before the thread exists, so run() can use the descriptors
  // without locking. The thread is started last for that reason.
  if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
  m_thread = std::thread([this] { run(); });
}

void ZV_OTS_Vesk_HttpServer::stop() {
  // No thread means that start() was not called, failed, or was already undone by an earlier
  // stop(); at most the listening socket is left to close.
  if (!m_thread.joinable()) {
    close_fd(m_listen_fd);
    return;
  }
  // The byte ends a poll() that is already waiting, and the flag ends the loop at its next test.
  // The pipe is closed only after the join because the thread still polls it until then.
  m_stopping.store(true);
  const char byte = 1;
  while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  m_thread.join();
  close_fd(m_listen_fd);
  close_fd(m_wake[0]);
  close_fd(m_wake[1]);
}

bool ZV_OTS_Vesk_HttpServer::host_allowed(const ZV_OTS_Vesk_HttpRequest& request) const {
  // A Host naming some other site is a page elsewhere that resolved its
  // name to this machine (DNS rebinding): it gets nothing. The parser has
  // checked the field's form; its port does not matter (a forwarded port
  // reaches this server under another number).
  if (request.host.empty()) return true;
  const std::string& name = request.host_name;
  if (name == "localhost" || name == m_address.host()) return true;
  const bool ipv6 = request.host[0] == '[';
  try {
    return ZV_OTS_Vesk_HttpAddress::parse((ipv6 ? "[" + name + "]" : name) + ":0").is_loopback();
  } catch (const ZV_OTS_Vesk_HttpAddress::Invalid&) {
    return false;  // a name, not a numeric address
  }
}

void ZV_OTS_Vesk_HttpServer::answer(Connection& c, const ZV_OTS_Vesk_HttpRequest* request,
                                    ZV_OTS_Vesk_HttpResponse response, bool close) {
  const bool head = request && request->method == "HEAD";
  std::string& out = c.out;
  // The sent part is cut off once it is at least half of the buffer, so
  // that the buffer does not grow with every answer of a long pipeline.
  if (c.out_sent > 0 && c.out_sent >= out.size() / 2) {
    out.erase(0, c.out_sent);
    c.out_sent = 0;
  }
  out += "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += response.body;
  if (close) {
    // Nothing after this answer is served: what is left of the input goes.
    c.close_after_write = true;
    c.in.clear();
    c.head_started = {};
  }
}

void ZV_OTS_Vesk_HttpServer::serve(Connection& c, Clock::time_point now) {
  using R = ZV_OTS_Vesk_HttpRequest::Result;
  bool waits_for_input = false;  // stopped because the front head is not all here
  while (!c.close_after_write && c.unsent() < m_limits.max_output_bytes) {
    // Empty lines between requests are skipped (the parser would skip them
    // too), so that they take no room in the input.
    c.in.erase(0, c.in.find_first_not_of("\r\n"));
    ZV_OTS_Vesk_HttpRequest request;
    const ZV_OTS_Vesk_HttpRequest::Parse p = ZV_OTS_Vesk_HttpRequest::parse(
        c.in, request, m_limits.max_head_bytes, m_limits.max_header_fields);
    if (p.result == R::incomplete) {
      // From now on the server waits for this head's bytes: its time runs.
      if (!c.in.empty() && c.head_started == Clock::time_point{}) c.head_started = now;
      waits_for_input = true;
      break;
    }
    c.head_started = {};
    if (p.result == R::bad) {
      ZV_OTS_Vesk_HttpResponse r;
      r.status = p.status;
      r.body = std::string(reason(p.status)) + "\n";
      answer(c, nullptr, std::move(r), true);
      break;
    }
    c.in.erase(0, p.consumed);
    ++c.requests;
    const bool close = !request.keep_alive || c.requests >= m_limits.max_requests_per_connection;
    ZV_OTS_Vesk_HttpResponse r;
    if (request.method != "GET" && request.method != "HEAD") {
      r.status = 405;
      r.body = "Method Not Allowed\n";
      r.headers.emplace_back("Allow", "GET, HEAD");
    } else if (!host_allowed(request)) {
      r.status = 421;
      r.body = "Misdirected Request\n";
    } else {
      try {
        r = m_handler(request);
      } catch (...) {
        r = ZV_OTS_Vesk_HttpResponse{};
        r.status = 500;
        r.body = "Internal Server Error\n";
      }
    }
    answer(c, &request, std::move(r), close);
  }
  if (c.input_ended && waits_for_input) {
    // The client sent its last byte: what is left can never become a
    // request. The connection closes once the answers are sent.
    c.in.clear();
    c.head_started = {};
    c.close_after_write = true;
  }
}

bool ZV_OTS_Vesk_HttpServer::wants_input(const Connection& c) const {
  if (c.draining) return true;
  return !c.close_after_write && !c.input_ended && c.in.size() < m_limits.max_head_bytes &&
         c.unsent() < m_limits.max_output_bytes;
}

void ZV_OTS_Vesk_HttpServer::receive(Connection& c, Clock::time_point now) {
  char buffer[16384];
  if (c.draining) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.close_soon(now);
    } else if (n > 0) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained > m_limits.max_drain_bytes) c.close_soon(now);
    }
    return;
  }
  // Serving since the poll may have filled the output or ended the
  // connection's requests: then this waits.
  if (!wants_input(c)) return;
  // Only what the input has room for is read; the rest waits in the
  // socket, and the client's sending blocks once the socket is full.
  const std::size_t room = m_limits.max_head_bytes - c.in.size();
  const ssize_t n = ::recv(c.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) c.close_soon(now);
    return;
  }
  c.last_activity = now;
  if (n == 0) {
    c.input_ended = true;
  } else {
    c.in.append(buffer, static_cast<std::size_t>(n));
  }
  serve(c, now);
}

void ZV_OTS_Vesk_HttpServer::send_some(Connection& c, Clock::time_point now) {
  const ssize_t n =
      ::send(c.fd, c.out.data() + c.out_sent, c.unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) c.close_soon(now);
    return;
  }
  c.out_sent += static_cast<std::size_t>(n);
  c.last_activity = now;
  if (c.unsent() == 0) {
    c.out.clear();
    c.out_sent = 0;
  }
  serve(c, now);  // requests that waited for the answers before them to go
}

void ZV_OTS_Vesk_HttpServer::finish_if_sent(Connection& c, Clock::time_point now) {
  if (c.draining || !c.close_after_write || c.unsent() > 0) return;
  if (c.input_ended) {
    c.close_soon(now);
    return;
  }
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.drain_until = now + m_limits.drain_time;
}

void ZV_OTS_Vesk_HttpServer::run() {
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  auto close_connection = [&](std::list<Connection>::iterator it) {
    ::close(it->fd);
    return connections.erase(it);
  };
  while (!m_stopping.load()) {
    const Clock::time_point now = Clock::now();
    // Deadlines: heads that take too long, idle keep-alives, drains.
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it;
      if (c.draining) {
        if (now >= c.drain_until) {
          it = close_connection(it);
          continue;
        }
      } else if (!c.close_after_write) {
        if (c.head_started != Clock::time_point{} && now - c.head_started >= m_limits.head_timeout) {
          // After the answers to the requests before this head.
          ZV_OTS_Vesk_HttpResponse r;
          r.status = 408;
          r.body = "Request Timeout\n";
          answer(c, nullptr, std::move(r), true);
        } else if (c.in.empty() && c.unsent() == 0 &&
                   now - c.last_activity >= m_limits.idle_timeout) {
          it = close_connection(it);
          continue;
        }
      }
      ++it;
    }

    fds.clear();
    polled.clear();
    fds.push_back(pollfd{m_wake[0], POLLIN, 0});
    fds.push_back(pollfd{m_listen_fd, POLLIN, 0});
    for (Connection& c : connections) {
      short events = 0;
      if (c.unsent() > 0) events |= POLLOUT;
      if (wants_input(c)) events |= POLLIN;
      fds.push_back(pollfd{c.fd, events, 0});
      polled.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;

    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      const short rev = fds[i + 2].revents;
      if (!rev) continue;
      const Clock::time_point t = Clock::now();
      if (rev & (POLLERR | POLLHUP)) {
        // Reset, or closed both ways: nothing more can be read or sent.
        c.close_soon(t);
        continue;
      }
      if (rev & POLLOUT) send_some(c, t);
      if (rev & POLLIN) receive(c, t);
      finish_if_sent(c, t);
    }

    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (connections.size() >= m_limits.max_connections) {
          // Make room by closing the connection idle the longest that owes
          // nothing; if every one is busy, the newcomer goes.
          auto victim = connections.end();
          for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->unsent() > 0) continue;
            if (victim == connections.end() || it->last_activity < victim->last_activity) victim = it;
          }
          if (victim == connections.end()) {
            ::close(fd);
            continue;
          }
          close_connection(victim);
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.fd = fd;
        c.last_activity = Clock::now();
        connections.push_back(std::move(c));
      }
    }
  }
  for (Connection& c : connections) ::close(c.fd);
}
