#include "tests/support/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/Deadline.h"

namespace ZV_Test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

RawConnection::RawConnection(std::uint16_t port) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(m_fd);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(m_fd); }

bool RawConnection::send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int RawConnection::read_message(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reads exactly `n` bytes (into `out` when not null) before the deadline.
  auto read_exact = [&](std::uint8_t* out, std::size_t n) {
    std::uint8_t scrap[4096];
    while (n > 0) {
      pollfd p{m_fd, POLLIN, 0};
      const int rc = poll(&p, 1, left_ms(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      const std::size_t want = out ? n : std::min(n, sizeof scrap);
      const ssize_t got = recv(m_fd, out ? out : scrap, want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        m_closed = true;
        return false;
      }
      if (out) out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  std::uint8_t header[12];
  if (!read_exact(header, sizeof header)) return -1;
  const bool little = (header[6] & 1) != 0;
  const std::uint32_t size =
      little ? header[8] | header[9] << 8 | header[10] << 16 | static_cast<std::uint32_t>(header[11]) << 24
             : static_cast<std::uint32_t>(header[8]) << 24 | header[9] << 16 | header[10] << 8 | header[11];
  if (!read_exact(nullptr, size)) return -1;
  return header[7];
}

bool RawConnection::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!m_closed) {
    pollfd p{m_fd, POLLIN, 0};
    const int rc = poll(&p, 1, left_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return false;
    char scrap[4096];
    const ssize_t got = recv(m_fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) m_closed = true;  // end of stream, or reset
  }
  return true;
}

}  // namespace ZV_Test
