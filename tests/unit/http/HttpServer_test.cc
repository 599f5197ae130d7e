// The HTTP server itself, on 127.0.0.1 with a handler that echoes the path:
// pipelined requests are answered whole and in order, however they are cut
// into writes; a client that sends without reading holds the server back
// instead of growing it; a pipeline ends after its closing answer, the
// answers before it sent; connections held open make room for new ones and
// time out; and which Host forms are answered, refused as another site's
// (421) or as malformed (400). Time limits are a few hundred milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "tests/support/Eventually.h"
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

// The next answer on `c` in short: the path it echoes, "status N" for an
// answer other than 200, "none" when the server closed (or sent nothing).
std::string next(HttpConnection& c) {
  const HttpAnswer a = c.receive(false, seconds(5));
  if (a.status == 0) return "none";
  if (a.status != 200) return "status " + std::to_string(a.status);
  return a.body.substr(0, a.body.find('\n'));
}

ZV_OTS_Vesk_HttpLimits short_head_timeout() {
  ZV_OTS_Vesk_HttpLimits limits;
  limits.head_timeout = milliseconds(100);
  return limits;
}

TEST(HttpServer, AnswersEveryPipelinedRequestInOrder) {
  EchoServer server;
  HttpConnection c(server.target());
  // 300 heads are about 12 KiB: more than the server's input holds at once.
  std::string all;
  for (int i = 0; i < 300; ++i) all += server.get("/r" + std::to_string(i));
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(next(c), "/r" + std::to_string(i));
  ASSERT_TRUE(c.send(server.get("/after")));
  EXPECT_EQ(next(c), "/after");
}

TEST(HttpServer, AnswersPipelinedRequestsCutAtAnyByte) {
  // An input of 64 bytes holds one head of these three at a time, so reading
  // stops and resumes inside the pipeline too.
  ZV_OTS_Vesk_HttpLimits limits;
  limits.max_head_bytes = 64;
  EchoServer server(limits);
  HttpConnection c(server.target());
  // An empty line between two requests, and one with bare line feeds.
  const std::string three =
      server.get("/a") + "\r\n" + "GET /b HTTP/1.1\nHost: 127.0.0.1\n\n" + server.get("/c");
  for (std::size_t cut = 1; cut < three.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(c.send(three.substr(0, cut)));
    std::this_thread::sleep_for(milliseconds(1));  // most often read apart
    ASSERT_TRUE(c.send(three.substr(cut)));
    ASSERT_EQ(next(c), "/a");
    ASSERT_EQ(next(c), "/b");
    ASSERT_EQ(next(c), "/c");
  }
}

TEST(HttpServer, AClientThatDoesNotReadHoldsTheServerBack) {
  ZV_OTS_Vesk_HttpLimits limits = short_head_timeout();
  EchoServer server(limits);
  // A small receive buffer: the answers not read soon fill it.
  HttpConnection c(server.target(), seconds(5), 16 * 1024);
  std::string all;
  for (int i = 0; i < 2000; ++i) all += server.get("/big/" + std::to_string(i));
  // The sending blocks once the server stops reading: it goes on beside.
  std::jthread sender([&] { c.send(all, seconds(5)); });

  int handled = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const int now = server.handled();
        const bool stopped = now == handled && now > 0;
        handled = now;
        return stopped;
      },
      seconds(5), milliseconds(100)));
  // Serving all it may (1000 requests a connection) would keep 16 MB of
  // answers; it keeps max_output_bytes and what the sockets hold.
  EXPECT_LT(handled, 1000);
  // The requests waiting meanwhile, some cut at the end of the server's
  // input, are not timed out as heads: wait past that time-out.
  std::this_thread::sleep_for(limits.head_timeout * 3);

  // Once the client reads, everything is answered, up to the bound of
  // requests on one connection; then the connection closes.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(next(c), "/big/" + std::to_string(i));
  EXPECT_EQ(next(c), "none");
}

TEST(HttpServer, APipelineEndsAfterItsClosingAnswer) {
  EchoServer server(short_head_timeout());
  const std::string a = server.get("/a"), b = server.get("/b"), c = server.get("/c");
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string many_fields;
  for (int i = 0; i < 65; ++i) many_fields += "X" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool shut;  // the client shuts its side after sending
    std::vector<std::string> answers;
  } cases[] = {
      {"request line over 8 KiB",
       a + b + "GET /" + std::string(9000, 'l') + " HTTP/1.1\r\n" + host + "\r\n" + c, false,
       {"/a", "/b", "status 414", "none"}},
      {"header fields over 8 KiB",
       a + b + "GET /x HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'f') + "\r\n\r\n" + c, false,
       {"/a", "/b", "status 431", "none"}},
      {"65 header fields", a + "GET /x HTTP/1.1\r\n" + host + many_fields + "\r\n" + c, false,
       {"/a", "status 431", "none"}},
      {"Connection: close", a + "GET /b HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n" + c,
       false, {"/a", "/b", "none"}},
      {"a head left unfinished", a + b + "GET /c HTTP/1.1\r\nHo", false,
       {"/a", "/b", "status 408", "none"}},
      {"a first head left unfinished", "GET / HTTP/1.1\r\n" + host, false, {"status 408", "none"}},
      {"the client's side shut", a + b, true, {"/a", "/b", "none"}},
      {"shut after an unfinished head", a + "GET /b HTTP/1.1\r\n", true, {"/a", "none"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpConnection conn(server.target());
    ASSERT_TRUE(conn.send(k.bytes));
    if (k.shut) conn.shutdown_send();
    for (const std::string& expected : k.answers) EXPECT_EQ(next(conn), expected);
  }
}

// Connections that hold the server's room: beyond max_connections the one
// idle the longest goes, so that a newcomer is served; a head left
// unfinished gets 408 after the head time-out, a connection that sends
// nothing, or nothing more after an answer, is closed after the idle
// time-out.
TEST(HttpServer, IdleConnectionsMakeRoomAndTimeOut) {
  ZV_OTS_Vesk_HttpLimits limits;
  limits.max_connections = 8;
  limits.head_timeout = milliseconds(200);
  limits.idle_timeout = milliseconds(1000);
  EchoServer server(limits);
  constexpr int kHeld = 20;
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<HttpConnection>(server.target()));
    // Every second one sends the start of a request and stops there.
    if (i % 2) {
      ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
  }
  // A newcomer is served while they are held; by then at least the ones
  // beyond the bound have been closed to make room (each without an
  // answer).
  HttpConnection kept(server.target());
  ASSERT_TRUE(kept.send(server.get("/new")));
  ASSERT_EQ(next(kept), "/new");
  int closed = 0;
  for (auto& c : held) {
    if (c->closed_by_peer(milliseconds(0))) ++closed;
  }
  EXPECT_GE(closed, kHeld + 1 - static_cast<int>(limits.max_connections));
  EXPECT_LT(closed, kHeld);
  // The rest: the unfinished heads get 408 then the end, the silent ones
  // and the kept-alive newcomer only the end; all within a bounded time.
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    const HttpAnswer a = held[i]->receive(false, seconds(5));
    EXPECT_TRUE(a.status == 0 || (i % 2 == 1 && a.status == 408)) << a.status;
    EXPECT_TRUE(held[i]->closed_by_peer(seconds(5)));
  }
  EXPECT_TRUE(kept.closed_by_peer(seconds(5)));
  EXPECT_EQ(server.handled(), 1);
}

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
