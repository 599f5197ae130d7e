/*
 * Accepts TCP clients on loopback and gives each a relay thread that copies bytes between it and a
 * new connection to the Unix socket. An armed text is matched against what clients send; the relay
 * that finds it disarms it, forwards the data, discards the answer and ends. Open sockets are
 * listed in m_fds for the destructor to shut down, while each relay removes and closes its own.
 */
#include "tests/support/CuttingProxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace ZV_Test {

namespace {

// send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a false result
// instead of a SIGPIPE that would end the test.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CuttingProxy::CuttingProxy(std::string socket_path) : m_socket_path(std::move(socket_path)) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (m_listen >= 0) ::close(m_listen);
    throw std::runtime_error("the proxy cannot listen on 127.0.0.1");
  }
  m_port = ntohs(a.sin_port);
  m_acceptor = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
  m_stopping = true;
  ::shutdown(m_listen, SHUT_RDWR);
  m_acceptor.join();
  ::close(m_listen);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, since each relay takes m_mutex to finish and would deadlock with a
    // destructor holding it. With the acceptor already joined, no relay can be added.
    threads.swap(m_threads);
  }
  for (std::thread& t : threads) t.join();
}

void CuttingProxy::cut_after(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cut_text = text;
}

bool CuttingProxy::take_cut(const std::string& data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cut_text.empty() || data.find(m_cut_text) == std::string::npos) return false;
  m_cut_text.clear();
  return true;
}

void CuttingProxy::accept_loop() {
  while (!m_stopping) {
    pollfd p{m_listen, POLLIN, 0};
    // Waits at most 100 ms at a time, so that m_stopping is noticed even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (m_stopping || m_active.load() >= 64) {
      ::close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Socket and count are entered before the thread starts, because a relay that cannot connect
    // goes straight to removing both.
    m_fds.push_back(client);
    ++m_active;
    m_threads.emplace_back([this, client] { relay(client); });
  }
}

void CuttingProxy::relay(int client) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::strncpy(u.sun_path, m_socket_path.c_str(), sizeof u.sun_path - 1);
  const bool connected =
      server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
  if (connected) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fds.push_back(server);
  }
  bool cut = false;
  char buffer[16384];
  while (connected && !m_stopping) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) break;
    if (p[0].revents) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      cut = take_cut(std::string(buffer, static_cast<std::size_t>(n)));
      if (!write_all(server, buffer, static_cast<std::size_t>(n))) break;
      if (cut) {
        // The server runs the statement; its answer is read and dropped.
        pollfd answer{server, POLLIN, 0};
        if (::poll(&answer, 1, 10000) > 0) static_cast<void>(::recv(server, buffer, sizeof buffer, 0));
        ++m_cuts;
        break;
      }
    }
    if (p[1].revents) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0 || !write_all(client, buffer, static_cast<std::size_t>(n))) break;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int fd : {client, server}) {
    if (fd < 0) continue;
    // Taken off the list before the close and under the lock, so the destructor never shuts down a
    // number the system has since given to another file.
    m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  --m_active;
}

}  // namespace ZV_Test
