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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct ZV_OTS_Vesk_HttpServer::Connection {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t out_sent = 0;
  Clock::time_point last_activity;   // last byte read or written
  Clock::time_point head_started{};  // first byte of the head being read; {} if none
  std::size_t requests = 0;
  bool close_after_write = false;
  bool draining = false;  // answered and half-closed: reading to drop
  Clock::time_point drain_until{};
  std::size_t drained = 0;
};

ZV_OTS_Vesk_HttpServer::ZV_OTS_Vesk_HttpServer(ZV_OTS_Vesk_HttpAddress address, Handler handler,
                                               ZV_OTS_Vesk_HttpLimits limits)
    : m_address(std::move(address)), m_handler(std::move(handler)), m_limits(limits) {}

ZV_OTS_Vesk_HttpServer::~ZV_OTS_Vesk_HttpServer() { stop(); }

void ZV_OTS_Vesk_HttpServer::start() {
  const std::string where = m_address.text(m_address.port());
  auto fail = [&](const std::string& what) {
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
  if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
  m_thread = std::thread([this] { run(); });
}

void ZV_OTS_Vesk_HttpServer::stop() {
  if (!m_thread.joinable()) {
    close_fd(m_listen_fd);
    return;
  }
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
  out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += response.body;
  c.out_sent = 0;
  c.close_after_write = close;
}

void ZV_OTS_Vesk_HttpServer::serve(Connection& c) {
  // One answer at a time: the next request waits until this one is sent.
  if (!c.out.empty() || c.close_after_write || c.in.empty()) return;
  ZV_OTS_Vesk_HttpRequest request;
  const ZV_OTS_Vesk_HttpRequest::Parse p = ZV_OTS_Vesk_HttpRequest::parse(
      c.in, request, m_limits.max_head_bytes, m_limits.max_header_fields);
  using R = ZV_OTS_Vesk_HttpRequest::Result;
  if (p.result == R::incomplete) return;
  if (p.result == R::bad) {
    c.in.clear();
    ZV_OTS_Vesk_HttpResponse r;
    r.status = p.status;
    r.body = std::string(reason(p.status)) + "\n";
    answer(c, nullptr, std::move(r), true);
    return;
  }
  c.in.erase(0, p.consumed);
  c.head_started = c.in.empty() ? Clock::time_point{} : Clock::now();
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

void ZV_OTS_Vesk_HttpServer::run() {
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  char buffer[16384];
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
      } else if (c.out.empty() && !c.close_after_write) {
        if (c.head_started != Clock::time_point{} && now - c.head_started >= m_limits.head_timeout) {
          c.in.clear();
          ZV_OTS_Vesk_HttpResponse r;
          r.status = 408;
          r.body = "Request Timeout\n";
          answer(c, nullptr, std::move(r), true);
        } else if (c.head_started == Clock::time_point{} &&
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
      if (!c.out.empty()) {
        events |= POLLOUT;
      } else {
        events |= POLLIN;
      }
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
      if (rev & POLLOUT) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.out_sent += static_cast<std::size_t>(n);
          c.last_activity = t;
          if (c.out_sent == c.out.size()) {
            c.out.clear();
            c.out_sent = 0;
            if (c.close_after_write) {
              ::shutdown(c.fd, SHUT_WR);
              c.draining = true;
              c.drain_until = t + m_limits.drain_time;
            } else {
              serve(c);  // a request that came along with the last one
            }
          }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          c.draining = true;
          c.drain_until = t;  // closed at the next round
        }
        continue;
      }
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          c.draining = true;
          c.drain_until = t;
          continue;
        }
        if (n < 0) continue;
        c.last_activity = t;
        if (c.draining) {
          c.drained += static_cast<std::size_t>(n);
          if (c.drained > m_limits.max_drain_bytes) c.drain_until = t;
          continue;
        }
        if (c.close_after_write) continue;  // answered already; the rest is dropped
        if (c.in.empty()) c.head_started = t;
        // Never more than one head's worth is kept: the parser decides on
        // that much.
        const std::size_t room = m_limits.max_head_bytes + 4 - std::min(c.in.size(), m_limits.max_head_bytes + 4);
        c.in.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        serve(c);
      }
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
            if (!it->out.empty()) continue;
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
