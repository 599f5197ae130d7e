// The daemon's watch of two-phase commit over its real HTTP endpoint: a
// participant that reports a heuristic on commit raises it to the client,
// the page, /transactions and /metrics show it, it is shown again after a
// restart (and nothing is re-driven), ots-vesk-log forget-heuristic clears
// it with the daemon stopped (and refuses while it runs), and the next
// start shows none, the log holding no transaction without its end.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/NodeName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;
using nlohmann::json;
using std::chrono::seconds;

struct Tool {
  std::optional<int> status;
  std::vector<std::string> out;
  std::string err;
};

class TwoPhaseWatch : public ServiceFixture, public ::testing::WithParamInterface<Fault> {
 protected:
  void start() {
    start_service({"--two-phase", "--log", log_dir, "--node", unique_node_name("node-a"),
                   "--endpoint",
                   "giop:tcp:127.0.0.1:" + std::to_string(port), "--http", "127.0.0.1:0"});
  }
  HttpAnswer get(const std::string& path) {
    return http_request(HttpTarget::parse(server().http()), path);
  }
  json transactions() { return json::parse(get("/transactions").body); }
  // The page's table of heuristics not cleared, "" when it has none.
  std::string heuristics_table() {
    const std::string page = get("/").body;
    const std::size_t at = page.find("<table id=\"heuristics\"");
    return at == std::string::npos ? "" : page.substr(at, page.find("</table>", at) - at);
  }
  // The value of the sample `name` (no labels) in /metrics; nothing when
  // it is absent.
  std::optional<double> metric(const std::string& name) {
    std::istringstream in(get("/metrics").body);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
  }
  Tool tool(const std::vector<std::string>& args) {
    Tool t;
    {
      ChildProcess p(program_path("ots-vesk-log"), args, dir.file("tool.err"));
      while (auto line = p.read_line(seconds(10))) t.out.push_back(*line);
      t.status = p.wait(seconds(10));
    }
    t.err = read_file(dir.file("tool.err"));
    return t;
  }

  TempDir dir;
  const std::string log_dir = dir.file("decisions");
  const int port = free_port();
};

const char* name_of(Fault f) {
  return f == Fault::HeuristicMixed ? "HeuristicMixed" : "HeuristicHazard";
}

TEST_P(TwoPhaseWatch, AHeuristicIsShownUntilTheOperatorClearsIt) {
  const Fault fault = GetParam();
  const std::string heuristic = name_of(fault);
  start();
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CORBA::String_var otid = coord->get_transaction_name();
  TestResource* s2 = nullptr;
  CosTransactions::Resource_var r1 = resource("r1");
  CosTransactions::Resource_var r2 = resource("r2", &s2);
  s2->on_commit = fault;
  CosTransactions::RecoveryCoordinator_var rc1 = coord->register_resource(r1.in());
  CosTransactions::RecoveryCoordinator_var rc2 = coord->register_resource(r2.in());
  CosTransactions::Terminator_var term = control->get_terminator();
  EXPECT_EQ(outcome([&] { term->commit(true); }), heuristic);
  // Told to forget once the heuristic was kept.
  const std::vector<std::string> calls = log().calls();
  EXPECT_EQ(calls.back(), "r2.forget");

  // The page, the JSON and the metrics show it.
  json t = transactions().at("two_phase");
  ASSERT_EQ(t.at("heuristics").size(), 1u) << t.dump();
  const json h = t.at("heuristics").at(0);
  EXPECT_EQ(h.at("otid"), otid.in());
  EXPECT_EQ(h.at("heuristic"), heuristic);
  const std::string participant = h.at("participant");
  CORBA::Object_var reported = client().resolve(participant);
  EXPECT_TRUE(reported->_is_equivalent(r2.in())) << participant;
  const std::string key = h.at("key");
  EXPECT_EQ(t.at("in_doubt_count"), 0);
  EXPECT_EQ(t.at("heuristic_reports"), 1);
  EXPECT_GE(t.at("forced_writes").get<int>(), 2);  // the decision, then the heuristic
  EXPECT_EQ(t.at("recovery_seconds"), 0.0);
  EXPECT_EQ(metric("ots_vesk_heuristics_not_cleared"), std::optional<double>(1));
  EXPECT_EQ(metric("ots_vesk_heuristic_reports_total"), std::optional<double>(1));
  EXPECT_EQ(metric("ots_vesk_transactions_in_doubt"), std::optional<double>(0));
  EXPECT_EQ(metric("ots_vesk_decision_log_fenced"), std::optional<double>(0));
  EXPECT_GE(metric("ots_vesk_decision_log_forced_writes_total").value_or(0), 2);
  std::string table = heuristics_table();
  EXPECT_NE(table.find(std::string(">") + otid.in() + "<"), std::string::npos) << table;
  EXPECT_NE(table.find(">" + heuristic + "<"), std::string::npos) << table;
  EXPECT_NE(table.find(">" + key + "<"), std::string::npos) << table;

  // The log belongs to the daemon: the tool refuses.
  Tool refused = tool({"forget-heuristic", log_dir, key});
  EXPECT_EQ(refused.status, std::optional<int>(1));
  EXPECT_NE(refused.err.find("in use"), std::string::npos) << refused.err;

  EXPECT_EQ(server().stop(SIGTERM), 0);
  Tool listed = tool({"list", log_dir});
  EXPECT_EQ(listed.status, std::optional<int>(0)) << listed.err;
  ASSERT_FALSE(listed.out.empty());
  EXPECT_EQ(listed.out.back(), "1 transaction without an end record");
  bool shown = false;
  for (const std::string& l : listed.out) {
    shown = shown || l.rfind("  heuristic " + heuristic + " at ", 0) == 0;
  }
  EXPECT_TRUE(shown);

  // After a restart: shown again; nothing to re-drive.
  start();
  t = transactions().at("two_phase");
  ASSERT_EQ(t.at("heuristics").size(), 1u) << t.dump();
  EXPECT_EQ(t.at("heuristics").at(0).at("key"), key);
  EXPECT_EQ(t.at("heuristics").at(0).at("participant"), participant);
  EXPECT_EQ(t.at("heuristic_reports"), 0);
  EXPECT_EQ(t.at("in_doubt_count"), 0);
  EXPECT_EQ(t.at("recovery_seconds"), 0.0);
  EXPECT_EQ(metric("ots_vesk_heuristics_not_cleared"), std::optional<double>(1));
  table = heuristics_table();
  EXPECT_NE(table.find(std::string(">") + otid.in() + "<"), std::string::npos) << table;
  EXPECT_NE(table.find(">" + heuristic + "<"), std::string::npos) << table;
  EXPECT_EQ(server().stop(SIGTERM), 0);
  EXPECT_EQ(log().calls(), calls);  // no participant was asked again

  // Cleared offline; the next start shows none.
  Tool forgot = tool({"forget-heuristic", log_dir, key});
  EXPECT_EQ(forgot.status, std::optional<int>(0)) << forgot.err;
  EXPECT_EQ(forgot.out,
            (std::vector<std::string>{"forgot 1 heuristic outcome of " + key +
                                      "; the transaction has ended"}));
  start();
  t = transactions().at("two_phase");
  EXPECT_TRUE(t.at("heuristics").empty()) << t.dump();
  EXPECT_EQ(t.at("heuristics_not_cleared"), 0);
  EXPECT_EQ(metric("ots_vesk_heuristics_not_cleared"), std::optional<double>(0));
  EXPECT_EQ(heuristics_table(), "");
  EXPECT_NE(get("/").body.find("id=\"no-heuristics\""), std::string::npos);
  EXPECT_EQ(server().stop(SIGTERM), 0);
  listed = tool({"list", log_dir});
  ASSERT_FALSE(listed.out.empty());
  EXPECT_EQ(listed.out.back(), "0 transactions without an end record");
}

INSTANTIATE_TEST_SUITE_P(OnCommit, TwoPhaseWatch,
                         ::testing::Values(Fault::HeuristicMixed, Fault::HeuristicHazard),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
