// A real Prometheus server (Debian's prometheus, on loopback, scraping every
// second, with storage of its own in a temporary folder) scrapes the daemon
// while it runs commits, rollbacks and time-outs, and, with two-phase
// commit, transactions of two resources, one with a heuristic; its query
// API then gives the counts the load made, and promtool accepts the
// exposition.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>

#include "tests/support/NodeName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/FreePort.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

// Both paths are absolute, so PATH plays no part. Each test passes them to ZV_REQUIRE_PROGRAM
// before it starts the daemon or a server.
const char* const kPrometheus = "/usr/bin/prometheus";
const char* const kPromtool = "/usr/bin/promtool";

// Percent-encodes each byte other than letters, digits, '_', '-' and '.', so that a PromQL
// expression survives as one query parameter. '{' (0x7B) becomes "%7B": 0x7B >> 4 is 7 and 0x7B &
// 15 is 11, the digit 'B'. The '+' of le="+Inf" has to be encoded too, since a bare '+' in a query
// string can be read as a space.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values other than EOF, and a negative c >>
  // 4 would index before the digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A Prometheus server of the test's own, stopped by its pid.
class PrometheusServer {
 public:
  // Picks the port first, since the command line, target() and every later request use it. Nothing
  // here checks that the server answers yet, so callers poll ready() before they rely on query().
  PrometheusServer(const TempDir& dir, const std::string& target) : m_port(free_loopback_port()) {
    // The timeout is set along with the interval because Prometheus refuses a configuration whose
    // scrape timeout is longer than its scrape interval. The job name is the label that the query
    // up{job="ots"} selects.
    const std::string config = dir.write("prometheus.yml",
                                         "global:\n"
                                         "  scrape_interval: 1s\n"
                                         "  scrape_timeout: 1s\n"
                                         "scrape_configs:\n"
                                         "  - job_name: ots\n"
                                         "    static_configs:\n"
                                         "      - targets: ['" + target + "']\n");
    m_process = std::make_unique<ChildProcess>(
        kPrometheus,
        std::vector<std::string>{"--config.file=" + config,
                                 "--storage.tsdb.path=" + dir.file("data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(m_port),
                                 "--log.level=warn"},
        dir.file("prometheus.log"));
  }
  // SIGTERM asks for an orderly shutdown, and the kill is only for a server that has not ended
  // after 20 s. The tests declare the TempDir before this object, so the server is stopped before
  // the folder holding its storage and log is destroyed.
  ~PrometheusServer() {
    m_process->signal(SIGTERM);
    if (!m_process->wait(std::chrono::seconds(20))) m_process->kill();
  }
  HttpTarget target() const { return HttpTarget{"127.0.0.1", static_cast<std::uint16_t>(m_port)}; }
  bool ready() const {
    // A refused connection is normal while the server starts. It counts as "not ready", so that
    // eventually() goes on polling instead of the exception ending the test.
    try {
      return http_request(target(), "/-/ready").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The value of an instant query with one series; -1 when there is none.
  double query(const std::string& expr) const {
    try {
      const HttpAnswer a = http_request(target(), "/api/v1/query?query=" + url_encode(expr));
      if (a.status != 200) return -1;
      const nlohmann::json j = nlohmann::json::parse(a.body);
      const auto& result = j.at("data").at("result");
      // An empty result means the series has not been scraped or does not exist. Several series
      // give -1 as well, so an expression that matches more than one has to be aggregated, as the
      // sum() over the completion buckets is.
      if (result.size() != 1) return -1;
      // An instant vector's "value" is a pair of timestamp and sample, the sample being a JSON
      // string; hence index 1 and stod.
      return std::stod(result.at(0).at("value").at(1).get<std::string>());
    } catch (const std::exception&) {
      // Failed connections, malformed JSON and absent fields all end here. No expected value is
      // negative, so -1 never matches and the caller simply polls again.
      return -1;
    }
  }
  ChildProcess& process() { return *m_process; }

 private:
  int m_port;
  std::unique_ptr<ChildProcess> m_process;
};

class WatchPrometheus : public ServiceFixture {
 protected:
  // promtool's verdict on the daemon's exposition (it reads it on standard
  // input).
  void expect_promtool_accepts(const HttpTarget& daemon, const TempDir& dir) {
    const HttpAnswer metrics = http_request(daemon, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    ChildProcess promtool(kPromtool, {"check", "metrics"}, dir.file("promtool.txt"));
    std::size_t start = 0;
    // Feeds the body line by line without its newlines. For "a\nb\n" it writes "a" (start 0, nl
    // 1), then "b" (start 2, nl 3), and start 4 ends the loop. When the last line has no newline,
    // nl is npos and substr clamps the oversized count to the end of the body.
    while (start < metrics.body.size()) {
      const std::size_t nl = metrics.body.find('\n', start);
      ASSERT_TRUE(promtool.write_line(metrics.body.substr(start, nl - start)));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // promtool reads up to the end of its input before it gives a verdict; with the pipe left
    // open, the wait below would run out.
    promtool.close_stdin();
    EXPECT_EQ(promtool.wait(seconds(30)), 0) << read_file(dir.file("promtool.txt"));
  }
};

TEST_F(WatchPrometheus, ScrapesTheCountsOfALoad) {
  ZV_REQUIRE_PROGRAM(kPrometheus);
  ZV_REQUIRE_PROGRAM(kPromtool);
  start_service({"--http", "127.0.0.1:0", "--set", "plugins:ots_vesk:transaction_timeout_period=50"});
  // Port 0 leaves the choice of port to the system, so the address to scrape has to be read back
  // from the running server.
  const HttpTarget daemon = HttpTarget::parse(server().http());
  TempDir dir;
  PrometheusServer prometheus(dir, daemon.host + ":" + std::to_string(daemon.port));
  ASSERT_TRUE(eventually([&] { return prometheus.ready(); }, seconds(60), std::chrono::milliseconds(200)))
      << read_file(dir.file("prometheus.log"));

  // Three different counts, so a counter fed with another one's events shows up. Together they
  // make the 14 expected for created transactions, lifetimes and completions.
  constexpr int kCommits = 7, kRollbacks = 4, kTimeouts = 3;
  for (int i = 0; i < kCommits; ++i) {
    CosTransactions::Control_var c = factory()->create(0);
    CosTransactions::Coordinator_var k = c->get_coordinator();
    CosTransactions::Resource_var r = resource("r" + std::to_string(i));
    CosTransactions::RecoveryCoordinator_var rc = k->register_resource(r.in());
    CosTransactions::Terminator_var t = c->get_terminator();
    t->commit(true);
  }
  for (int i = 0; i < kRollbacks; ++i) {
    CosTransactions::Control_var c = factory()->create(0);
    CosTransactions::Terminator_var t = c->get_terminator();
    t->rollback();
  }
  // The time-out is one second, and nobody calls a terminator. Releasing the Control reference
  // does not end a transaction, so only the time-out can roll these back.
  for (int i = 0; i < kTimeouts; ++i) CosTransactions::Control_var c = factory()->create(1);

  // An expected 0 also demands that the series is exported: a missing one would give -1, not 0.
  struct Expect {
    const char* query;
    double value;
  } expected[] = {
      {"ots_vesk_transactions_created_total", kCommits + kRollbacks + kTimeouts},
      {"ots_vesk_transactions_committed_total", kCommits},
      {"ots_vesk_transactions_rolled_back_total{cause=\"call\"}", kRollbacks},
      {"ots_vesk_transactions_rolled_back_total{cause=\"timeout\"}", kTimeouts},
      {"ots_vesk_transactions_rolled_back_total{cause=\"failure\"}", 0},
      {"ots_vesk_transactions_live", 0},
      {"ots_vesk_transaction_lifetime_seconds_count", kCommits + kRollbacks + kTimeouts},
      {"sum(ots_vesk_transaction_completion_seconds_bucket{le=\"+Inf\"})",
       kCommits + kRollbacks + kTimeouts},
      {"up{job=\"ots\"}", 1},
  };
  // The counts reach Prometheus only with a later scrape, and the time-outs need a second to
  // happen, so each query is polled. The failure message queries once more and may show a newer
  // value than the last one compared.
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.query);
    EXPECT_TRUE(eventually([&] { return prometheus.query(e.query) == e.value; }, seconds(60),
                           std::chrono::milliseconds(250)))
        << "last value " << prometheus.query(e.query);
  }

  expect_promtool_accepts(daemon, dir);
}

TEST_F(WatchPrometheus, ScrapesTheTwoPhaseSeries) {
  ZV_REQUIRE_PROGRAM(kPrometheus);
  ZV_REQUIRE_PROGRAM(kPromtool);
  TempDir log_dir;
  start_service({"--http", "127.0.0.1:0", "--two-phase", "--log", log_dir.file("decisions"),
                 "--node", unique_node_name("node-a"), "--endpoint",
                 "giop:tcp:127.0.0.1:" + std::to_string(free_port())});
  const HttpTarget daemon = HttpTarget::parse(server().http());
  TempDir dir;
  PrometheusServer prometheus(dir, daemon.host + ":" + std::to_string(daemon.port));
  ASSERT_TRUE(eventually([&] { return prometheus.ready(); }, seconds(60), std::chrono::milliseconds(200)))
      << read_file(dir.file("prometheus.log"));

  constexpr int kCommits = 3;
  for (int i = 0; i < kCommits; ++i) {
    CosTransactions::Control_var c = factory()->create(0);
    CosTransactions::Coordinator_var k = c->get_coordinator();
    // Set by resource() to the servant behind r2, so that its commit behaviour can be changed
    // before the transaction ends.
    TestResource* second = nullptr;
    CosTransactions::Resource_var r1 = resource("a" + std::to_string(i));
    CosTransactions::Resource_var r2 = resource("b" + std::to_string(i), &second);
    if (i == 0) second->on_commit = Fault::HeuristicMixed;
    CosTransactions::RecoveryCoordinator_var rc1 = k->register_resource(r1.in());
    CosTransactions::RecoveryCoordinator_var rc2 = k->register_resource(r2.in());
    CosTransactions::Terminator_var t = c->get_terminator();
    // The argument true asks commit to report heuristics; without it the mixed outcome of the
    // first transaction would not be raised to the caller.
    EXPECT_EQ(outcome([&] { t->commit(true); }), i == 0 ? "HeuristicMixed" : "ok");
  }
  // The heuristic transaction is not counted as committed, which leaves 3 - 1 = 2. In the last
  // query, "bool" makes the comparison yield 1 or 0 instead of filtering the series; its 4 is
  // three decisions plus one heuristic record.
  struct Expect {
    const char* query;
    double value;
  } expected[] = {
      {"ots_vesk_transactions_committed_total", kCommits - 1},
      {"ots_vesk_transactions_heuristic_total", 1},
      {"ots_vesk_heuristic_reports_total", 1},
      {"ots_vesk_heuristics_not_cleared", 1},
      {"ots_vesk_transactions_in_doubt", 0},
      {"ots_vesk_decision_log_fenced", 0},
      {"ots_vesk_oldest_prepared_seconds", 0},
      {"ots_vesk_recovery_seconds", 0},
      // Each decision and the heuristic were forced: one flush at least
      // each, one client at a time.
      {"ots_vesk_decision_log_forced_writes_total >= bool 4", 1},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.query);
    EXPECT_TRUE(eventually([&] { return prometheus.query(e.query) == e.value; }, seconds(60),
                           std::chrono::milliseconds(250)))
        << "last value " << prometheus.query(e.query);
  }
  expect_promtool_accepts(daemon, dir);
}

}  // namespace
