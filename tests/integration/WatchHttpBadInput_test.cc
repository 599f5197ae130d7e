// The daemon's HTTP endpoint against hostile or broken clients: malformed
// requests, unknown paths, methods that would change something, a 1 MB
// request line, 200 connections held open and idle. The endpoint answers
// or closes each, goes on answering others, transactions go on meanwhile,
// and the daemon's memory stays bounded. That shows the endpoint applies
// its bounds (head size, connections); the time limits themselves, and
// what becomes of a connection held open, are tested against the server
// with short limits (tests/unit/http/HttpServer_test.cc), so nothing here
// waits for one.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using std::chrono::milliseconds;
using std::chrono::seconds;

class WatchHttpBadInput : public ServiceFixture {
 protected:
  void SetUp() override {
    start_service({"--http", "127.0.0.1:0"});
    target = HttpTarget::parse(server().http());
  }
  // One transaction through the daemon, committed.
  void one_transaction() {
    CosTransactions::Control_var c = factory()->create(10);
    CosTransactions::Terminator_var t = c->get_terminator();
    t->commit(true);
  }
  // What one raw request gets: the status, or 0 when the endpoint closed.
  int exchange(const std::string& bytes) {
    HttpConnection c(target);
    c.send(bytes);
    const HttpAnswer a = c.receive();
    if (a.status != 0) {
      EXPECT_TRUE(c.closed_by_peer(seconds(15))) << bytes.substr(0, 60);
    }
    return a.status;
  }
  HttpTarget target;
};

TEST_F(WatchHttpBadInput, MalformedRequestsAreAnsweredAndClosed) {
  const std::string host = "Host: " + target.host + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage", "\x16\x03\x01\x02\xfc\x03\x03\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 400},
      {"chunked", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      // Kept alive after a 421 unless asked otherwise; the idle time-out
      // that then closes it is the server's unit test's.
      {"foreign Host", "GET /transactions HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n", 421},
      {"unknown path", "GET /admin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"traversal", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"unknown transaction", "GET /transactions/nobody HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"POST", "POST /transactions HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"DELETE", "DELETE /transactions/x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405},
      {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.bytes), c.status);
  }
  // A request line of 1 MB: refused after the first few kilobytes.
  EXPECT_EQ(exchange("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n"), 414);
  // None of it touched the service.
  one_transaction();
  const HttpAnswer m = http_request(target, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("ots_vesk_transactions_created_total 1\n"), std::string::npos);
}

TEST_F(WatchHttpBadInput, NothingOverHttpChangesATransaction) {
  CosTransactions::Control_var c = factory()->create(0);
  CosTransactions::Coordinator_var k = c->get_coordinator();
  CORBA::String_var name = k->get_transaction_name();
  std::string path = "/transactions/";
  for (char ch : std::string(name.in())) {
    if (ch == '/') {
      path += "%2F";
    } else {
      path += ch;
    }
  }
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(http_request(target, path, method).status, 405);
  }
  const HttpAnswer get = http_request(target, path);
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("\"state\": \"live\""), std::string::npos) << get.body;
  EXPECT_EQ(http_request(target, path, "HEAD").status, 200);
  EXPECT_EQ(k->get_status(), CosTransactions::StatusActive);
  CosTransactions::Terminator_var t = c->get_terminator();
  t->commit(true);
  const HttpAnswer ended = http_request(target, path);
  EXPECT_NE(ended.body.find("\"outcome\": \"committed\""), std::string::npos) << ended.body;
}

TEST_F(WatchHttpBadInput, IdleConnectionsDoNotStopTheEndpointOrTheService) {
  // Warm up, then take the memory as a base.
  for (int i = 0; i < 20; ++i) {
    one_transaction();
    ASSERT_EQ(http_request(target, "/metrics").status, 200);
  }
  const long base = resident_kib(server().process().pid());
  ASSERT_GT(base, 0);

  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(target));
    // Half of them send the start of a request and stop there.
    if (i % 2) idle.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // While they are held open: the endpoint answers others, and
  // transactions go on.
  for (int i = 0; i < 20; ++i) {
    one_transaction();
    const HttpAnswer a = http_request(target, "/");
    ASSERT_EQ(a.status, 200);
  }
  // To serve those, the endpoint closed the idle connections beyond its
  // bound, without waiting for their time-outs (an answered request has
  // been accepted after all of them, and each closing is seen at once).
  const int bound = static_cast<int>(ZV_OTS_Vesk_HttpLimits{}.max_connections);
  int closed = 0;
  for (auto& c : idle) {
    if (c->closed_by_peer(milliseconds(0))) ++closed;
  }
  EXPECT_GE(closed, kIdle - bound);
  idle.clear();

  // A flood of requests on many connections does not grow the daemon.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 40; ++i) {
      HttpConnection c(target);
      c.send("GET /" + std::string(64 * 1024, 'b'));
    }
    one_transaction();
  }
  EXPECT_EQ(http_request(target, "/metrics").status, 200);
  const long after = resident_kib(server().process().pid());
  std::printf("daemon resident memory: %ld kB before, %ld kB after\n", base, after);
  EXPECT_LT(after - base, 16 * 1024) << "kB";
}

}  // namespace
