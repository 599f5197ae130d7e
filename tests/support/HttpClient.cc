/*
 * Speaks just enough HTTP/1.1 over a non-blocking IPv4 socket to send raw bytes and read answers
 * one at a time. parse gives the address to connect to, send and receive move the bytes, and
 * http_request chains these for a single exchange. Waiting is done in poll with a time limit.
 * Bytes read past the end of an answer stay in m_pending, where the next receive starts.
 */
#include "tests/support/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/Deadline.h"

namespace ZV_Test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HttpTarget HttpTarget::parse(const std::string& url) {
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + url);
  HttpTarget t;
  t.host = rest.substr(0, colon);
  t.port = static_cast<std::uint16_t>(std::stoul(rest.substr(colon + 1)));
  return t;
}

HttpConnection::HttpConnection(const HttpTarget& target, std::chrono::milliseconds timeout,
                               int receive_buffer) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Each send goes out at once, so that what a test cuts reaches the server cut.
  const int one = 1;
  setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Before connecting, so that the window offered to the server is small too.
  if (receive_buffer > 0) {
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target.port);
  if (inet_pton(AF_INET, target.host.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + target.host);
  }
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(m_fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // A non-blocking connect usually returns EINPROGRESS. That the socket becomes writable only says
  // the attempt has ended; SO_ERROR tells whether it succeeded.
  pollfd p{m_fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(m_fd);
    throw std::runtime_error("cannot connect to " + target.host + ":" + std::to_string(target.port));
  }
}

HttpConnection::~HttpConnection() {
  if (m_fd >= 0) ::close(m_fd);
}

bool HttpConnection::send(const std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // test process. A send may take only part of the bytes, so `sent` marks where the next one
    // starts.
    const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) != 1) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

HttpAnswer HttpConnection::receive(bool head_request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string& in = m_pending;
  HttpAnswer a;
  bool eof = false;
  // Appends what one recv gives to m_pending. False means end of file or a receive error (eof
  // set), or that the time ran out (eof not set).
  auto fill = [&]() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return a;
  }
  a.head = in.substr(0, head_end);
  in.erase(0, head_end + 4);
  std::size_t length = std::string::npos;
  std::string lower = a.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lowering keeps positions, so cl fits a.head too. The 17 skips CR LF and the field name with
  // its colon.
  const std::size_t cl = lower.find("\r\ncontent-length:");
  if (cl != std::string::npos) length = std::stoul(a.head.substr(cl + 17));
  // An answer to HEAD may carry a Content-Length but has no body; waiting for one would run into
  // the time-out.
  if (head_request) length = 0;
  if (length == std::string::npos) {
    // Without a length the body ends where the peer closes, so running out of time here means an
    // incomplete answer.
    while (fill()) {
    }
    if (!eof) return a;
    length = in.size();
  }
  while (in.size() < length) {
    if (!fill()) return a;
  }
  a.body = in.substr(0, length);
  in.erase(0, length);
  // Set last, so that the early returns leave status 0 even when the head was read. In "HTTP/1.1
  // 200 OK" the code is the three characters from index 9.
  if (a.head.size() > 12 && a.head.rfind("HTTP/1.", 0) == 0) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

void HttpConnection::shutdown_send() { ::shutdown(m_fd, SHUT_WR); }

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Data that arrives before the close is read and dropped, so a later receive cannot get it.
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) != 1) return false;
    char buf[4096];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

HttpAnswer http_request(const HttpTarget& target, const std::string& path,
                        const std::string& method) {
  HttpConnection c(target);
  if (!c.send(method + " " + path + " HTTP/1.1\r\nHost: " + target.host + ":" +
              std::to_string(target.port) + "\r\nConnection: close\r\n\r\n")) {
    return {};
  }
  return c.receive(method == "HEAD");
}

}  // namespace ZV_Test
