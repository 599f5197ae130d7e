// ZV_Test::CuttingProxy: a TCP proxy on 127.0.0.1 in front of a PostgreSQL
// server's Unix socket, which can lose the answer to one statement the way
// a failing network does: the statement reaches the server and runs, its
// answer never reaches the client, and the connection breaks. A client of
// the proxy connects with host=127.0.0.1 port=port(); the server sees a
// local socket connection.
//
// Each accepted connection is relayed by a thread of its own until either
// side closes or the proxy is destroyed; at most 64 at once (more are
// refused), so that a test that leaks connections fails instead of piling
// up threads.
//
// Thread-safe: cut_after() and cuts() may be called from any thread while
// the proxy relays.
#ifndef ZV_TESTS_SUPPORT_CUTTING_PROXY_H
#define ZV_TESTS_SUPPORT_CUTTING_PROXY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZV_Test {

class CuttingProxy {
 public:
  // Listens on a free loopback port and relays to the Unix socket at
  // `socket_path`. Throws std::runtime_error when it cannot listen.
  explicit CuttingProxy(std::string socket_path);
  // Stops accepting, closes every relayed connection, joins the threads.
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return m_port; }

  // The next client message that contains `text` is passed on; the
  // server's answer to it is read and dropped, and both sides of that
  // connection are closed. Once only.
  void cut_after(const std::string& text);
  // How many connections were cut so far.
  int cuts() const { return m_cuts.load(); }

 private:
  void accept_loop();
  void relay(int client);
  // Whether `data` holds the armed text; disarms it if so.
  bool take_cut(const std::string& data);

  const std::string m_socket_path;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_cuts{0};
  std::atomic<int> m_active{0};
  std::mutex m_mutex;  // guards m_cut_text, m_fds, m_threads
  std::string m_cut_text;
  std::vector<int> m_fds;  // every relayed socket still open
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

}  // namespace ZV_Test

#endif
