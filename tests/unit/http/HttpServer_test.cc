// The HTTP server itself, on 127.0.0.1 with a handler that echoes the path:
// which Host forms are answered, refused as another site's (421) or as
// malformed (400).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/HttpServer.h"
#include "tests/support/HttpClient.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A server on 127.0.0.1, on a free port, that answers "PATH\n" to every
// request, followed by 16 KiB for a path under /big/, and counts what it
// handled.
class EchoServer {
 public:
  explicit EchoServer(ZV_OTS_Vesk_HttpLimits limits = {})
      : m_server(ZV_OTS_Vesk_HttpAddress::parse("127.0.0.1:0"),
                 [this](const ZV_OTS_Vesk_HttpRequest& r) {
                   ++m_handled;
                   ZV_OTS_Vesk_HttpResponse a;
                   a.body = r.path + "\n";
                   if (r.path.rfind("/big/", 0) == 0) a.body += std::string(16 * 1024, 'x');
                   return a;
                 },
                 limits) {
    m_server.start();
  }
  HttpTarget target() const { return {"127.0.0.1", m_server.port()}; }
  std::string port() const { return std::to_string(m_server.port()); }
  // A GET of `path` as a client sends it, kept alive.
  std::string get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n\r\n";
  }
  int handled() const { return m_handled.load(); }

 private:
  std::atomic<int> m_handled{0};
  ZV_OTS_Vesk_HttpServer m_server;  // last: stopped before the counter goes
};

TEST(HttpServer, AnswersOnlyAHostThatNamesThisMachine) {
  EchoServer server;
  const std::string port = server.port();
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1", 200},
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1:1", 200},  // a forwarded port: the name matters, not the number
      {"127.1.2.3:" + port, 200},
      {"localhost", 200},
      {"localhost:" + port, 200},
      {"[::1]", 200},
      {"[::1]:" + port, 200},
      {"", 200},
      {"evil.example", 421},
      {"evil.example:" + port, 421},
      {"localhost.evil.example", 421},
      {"127.0.0.1.evil.example", 421},
      {"10.1.2.3:" + port, 421},
      {"[::2]:" + port, 421},
      {"[::1].evil.example", 400},
      {"[::1]x", 400},
      {"[::1]:", 400},
      {"[::1]:12ab", 400},
      {"[::1]:65536", 400},
      {"[::1]:" + port + "x", 400},
      {"[::1", 400},
      {"[]:" + port, 400},
      {"[evil.example]", 400},
      {"127.0.0.1:", 400},
      {"127.0.0.1:12ab", 400},
      {"localhost:" + port + ":" + port, 400},
      {"::1", 400},
      {"evil.example@127.0.0.1", 400},
      {"127.0.0.1 evil.example", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("Host: " + k.host);
    HttpConnection c(server.target());
    ASSERT_TRUE(c.send("GET /page HTTP/1.1\r\nHost: " + k.host + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(c.receive(false, seconds(5)).status, k.status);
  }
}

}  // namespace
