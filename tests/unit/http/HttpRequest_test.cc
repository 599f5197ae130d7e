// Reading request heads: what is accepted, and what is refused with which
// status, including heads that try to exceed the bounds.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpRequest.h"

namespace {

using R = ZV_OTS_Vesk_HttpRequest::Result;

// Every parse here is bounded to 1024 bytes of head and 8 fields, which the oversized cases below
// exceed. The request is copied to `out` whatever the result, so a caller checks for complete
// before reading it.
ZV_OTS_Vesk_HttpRequest::Parse parse(const std::string& in, ZV_OTS_Vesk_HttpRequest* out = nullptr) {
  ZV_OTS_Vesk_HttpRequest r;
  auto p = ZV_OTS_Vesk_HttpRequest::parse(in, r, 1024, 8);
  if (out) *out = r;
  return p;
}

// Keep-alive is on by default in HTTP/1.1 and off in 1.0, and a Connection field overrides either.
// The path loses its query and is percent-decoded: ab%2Fcd%20e becomes ab/cd e.
TEST(HttpRequest, AcceptsWellFormedHeads) {
  struct Case {
    std::string in;
    std::string method, path, host;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "GET", "/", "127.0.0.1:9", true},
      {"HEAD /metrics?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HEAD", "/metrics",
       "a", false},
      {"GET /transactions/ab%2Fcd%20e HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/transactions/ab/cd e",
       "a", true},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", true},
      {"\r\nGET / HTTP/1.1\nHost:  b \n\n", "GET", "/", "b", true},  // bare LF, leading CRLF
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "POST", "/", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ZV_OTS_Vesk_HttpRequest r;
    const auto p = parse(c.in, &r);
    ASSERT_EQ(p.result, R::complete) << p.status;
    // The count includes the closing blank line and any leading CRLF, so exactly this many bytes
    // can be dropped before the next head.
    EXPECT_EQ(p.consumed, c.in.size());
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
  }
}

// The over-long heads never end, yet must be refused rather than awaited: 2005 bytes without a
// line end give 414, while a finished request line with an endless field gives 431. Host plus A to
// H makes nine fields, one over the limit.
TEST(HttpRequest, RefusesMalformedOrOversizedHeads) {
  struct Case {
    const char* name;
    // A std::string with an explicit length of 29 keeps the bytes after the embedded NUL, where a
    // plain literal would be cut.
    std::string in;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"extra space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute form", "GET http://x/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"garbage version", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n", 400},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"body", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"chunked", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"NUL in a field", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 400},
      {"escaped NUL", "GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"broken escape", "GET /%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(2000, 'a'), 414},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), 431},
      {"too many fields",
       "GET / HTTP/1.1\r\nHost: a\r\n" + std::string("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n"
                                                     "F: 6\r\nG: 7\r\nH: 8\r\n\r\n"),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.in);
    EXPECT_EQ(p.result, R::bad);
    EXPECT_EQ(p.status, c.status);
  }
}

TEST(HttpRequest, WaitsForTheRestOfAHeadWithinTheBound) {
  // Even a complete Host line leaves the head open until the blank line arrives.
  for (const std::string in : {"", "GET", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    EXPECT_EQ(parse(in).result, R::incomplete) << in;
  }
  // Pipelined: only the first head is consumed.
  const std::string two = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n";
  const auto p = parse(two);
  EXPECT_EQ(p.result, R::complete);
  // The first head takes 28 bytes (17 + 9 + 2); the unfinished second one must stay in the buffer.
  EXPECT_EQ(two.substr(p.consumed), "GET /b HTTP/1.1\r\n");
}

}  // namespace
