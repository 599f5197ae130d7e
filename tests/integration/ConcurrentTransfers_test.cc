// Many clients transferring at once among four accounts kept by two
// account servers, each on a PostgreSQL database of its own, under the
// daemon's two-phase commit: eight client threads of this process, fifty
// transfers each, between random accounts of either server, most
// committed and some rolled back by the client. Most clients touch the
// accounts in one order; the few that do not can meet others' row locks in
// two databases and wait for each other where no database can see it (a
// deadlock across databases): their time-out rolls one back.
// Afterwards every balance is what the committed transfers make it, the
// sum has not changed, each server reports every committed transfer as
// committed and no other, and no branch is left prepared.
#include <Bank.hh>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resources/PostgresConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DatabaseBackends.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/NodeName.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ServiceClient.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;
using std::chrono::seconds;

constexpr int kClients = 8;
constexpr int kTransfers = 50;
constexpr long long kOpening = 1000;

std::string value(const std::string& conninfo, const std::string& statement) {
  ZV_Resources::PostgresConnection c(conninfo);
  return c.execute(statement).at(0).at(0).value_or("NULL");
}

// An account server with two accounts on its own database; what it printed
// is read on a thread of its own.
class BankServer {
 public:
  BankServer(const TempDir& dir, PostgresCluster& cluster, const std::string& db,
       const std::vector<std::string>& accounts)
      : m_conninfo(cluster.conninfo(db)), m_err(dir.file(db + ".err")) {
    ZV_Resources::PostgresConnection(cluster.conninfo()).execute("CREATE DATABASE " + db);
    std::vector<std::string> args{"--postgres", m_conninfo, "--pool", "8", "--two-phase",
                                  "--log", dir.file(db + "-log"), "--node",
                                  unique_node_name("bank-" + db), "--endpoint",
                                  "giop:tcp:127.0.0.1:" + std::to_string(free_port()),
                                  "--recovery-scan", "500"};
    for (const std::string& a : accounts) args.insert(args.end(), {"--account", a});
    m_process = std::make_unique<ChildProcess>(program_path("account_server"), args, m_err);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      auto line = m_process->read_line(seconds(30));
      if (!line || line->rfind("account: ", 0) != 0) throw std::runtime_error(read_file(dir.file(db + ".err")));
      m_iors.push_back(line->substr(9));
    }
    ZV_Resources::PostgresConnection(m_conninfo)
        .execute("UPDATE accounts SET balance = " + std::to_string(kOpening));
    m_reader = std::thread([this] {
      while (auto line = m_process->read_line(seconds(300))) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(*line);
      }
    });
  }
  ~BankServer() { stop(); }

  // Stops the server (which must end cleanly) and the reader.
  void stop() {
    if (!m_process) return;
    m_process->signal(SIGTERM);
    EXPECT_EQ(m_process->wait(seconds(30)), 0) << read_file(m_err);
    m_reader.join();
    m_process.reset();
  }

  const std::string& ior(std::size_t i) const { return m_iors.at(i); }
  const std::string& conninfo() const { return m_conninfo; }
  long long balance(const std::string& account) const {
    return std::stoll(value(m_conninfo, "SELECT balance FROM accounts WHERE name = '" + account + "'"));
  }
  std::string prepared() const {
    return value(m_conninfo,
                 "SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()");
  }
  // The transactions it printed a line "<how> ... in NAME" for, by how.
  std::map<std::string, std::set<std::string>> outcomes() {
    std::map<std::string, std::set<std::string>> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& l : m_lines) {
      const std::size_t in = l.rfind(" in ");
      if (in == std::string::npos) continue;
      const std::string how = l.rfind("committed ", 0) == 0     ? "committed"
                              : l.rfind("rolled back ", 0) == 0 ? "rolled back"
                                                                : "other";
      out[how].insert(l.substr(in + 4));
    }
    return out;
  }

 private:
  std::string m_conninfo;
  std::string m_err;  // its standard error
  std::unique_ptr<ChildProcess> m_process;
  std::vector<std::string> m_iors;
  std::thread m_reader;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(ConcurrentTransfers, TheSumNeverChangesAndEveryCommittedTransferIsInBothDatabases) {
  ZV_REQUIRE_POSTGRES();
  TempDir dir;
  PostgresCluster::Options o;
  o.max_prepared_transactions = 20;
  PostgresCluster one(o), two(o);
  ServerProcess daemon({"--two-phase", "--log", dir.file("coordinator-log"), "--node",
                        unique_node_name("coordinator"), "--endpoint",
                        "giop:tcp:127.0.0.1:" + std::to_string(free_port())});
  BankServer first(dir, one, "first", {"a1", "a2"});
  BankServer second(dir, two, "second", {"b1", "b2"});
  const std::vector<std::string> names{"a1", "a2", "b1", "b2"};
  const std::vector<BankServer*> banks{&first, &first, &second, &second};

  // More connections to each server than client threads: a request never
  // waits for one behind requests that wait for its transaction.
  ServiceClient client(&daemon, {"-ORBmaxGIOPConnectionPerServer", "32"});
  CosTransactions::Current_var current = client.current();
  std::vector<Bank::Account_var> accounts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    CORBA::Object_var obj = client.resolve(banks[i]->ior(i % 2));
    accounts.push_back(narrow<Bank::Account>(obj.in()));
  }

  struct Transfer {
    std::string name;  // the transaction's
    std::size_t from = 0, to = 0;
    long long amount = 0;
    std::string end;  // what the client's commit or rollback did
    bool overdrawn = false;
  };
  std::vector<std::vector<Transfer>> done(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 104729u + 7u);
      for (int i = 0; i < kTransfers; ++i) {
        Transfer t;
        t.from = random() % names.size();
        t.to = (t.from + 1 + random() % (names.size() - 1)) % names.size();
        t.amount = 1 + static_cast<long long>(random() % 300);
        const bool commit = random() % 5 != 0;
        current->set_timeout(2);
        current->begin();
        CORBA::String_var name = current->get_transaction_name();
        t.name = name.in();
        try {
          // Mostly in one order of the accounts, as careful clients do, so
          // that few transfers wait for each other across the databases;
          // one transfer of each client the other way round.
          if ((t.from < t.to) == (i != 7)) {
            accounts[t.from]->withdraw(static_cast<CORBA::Long>(t.amount));
            accounts[t.to]->deposit(static_cast<CORBA::Long>(t.amount));
          } else {
            accounts[t.to]->deposit(static_cast<CORBA::Long>(t.amount));
            accounts[t.from]->withdraw(static_cast<CORBA::Long>(t.amount));
          }
        } catch (const Bank::InsufficientFunds&) {
          t.overdrawn = true;
        } catch (const CORBA::SystemException&) {
          // Timed out while waiting for a row lock, or the work is doomed.
        }
        t.end = outcome([&] {
          if (commit) {
            current->commit(true);
          } else {
            current->rollback();
          }
        });
        if (!commit && t.end == "ok") t.end = "rolled back";
        done[c].push_back(std::move(t));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<long long> expected(names.size(), kOpening);
  std::set<std::string> committed;
  std::map<std::string, int> ends;
  for (const auto& client_done : done) {
    for (const Transfer& t : client_done) {
      ++ends[t.end.substr(0, t.end.find(' '))];
      if (t.overdrawn) ++ends["(overdrawn)"];
      if (t.end != "ok") continue;
      committed.insert(t.name);
      expected[t.from] -= t.amount;
      expected[t.to] += t.amount;
    }
  }
  std::ostringstream said;
  for (const auto& [end, n] : ends) said << end << ": " << n << "\n";
  // Only commits, rollbacks and time-outs: no heuristic, nothing unknown.
  for (const auto& [end, n] : ends) {
    EXPECT_TRUE(end == "ok" || end == "rolled" || end == "TRANSACTION_ROLLEDBACK" ||
                end == "(overdrawn)")
        << said.str();
  }
  EXPECT_GT(committed.size(), 0u) << said.str();

  EXPECT_TRUE(eventually([&] { return first.prepared() == "0" && second.prepared() == "0"; },
                         seconds(60)));
  long long sum = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const long long balance = banks[i]->balance(names[i]);
    EXPECT_EQ(balance, expected[i]) << names[i] << "\n" << said.str();
    sum += balance;
  }
  EXPECT_EQ(sum, kOpening * static_cast<long long>(names.size()));

  // What each server says it committed: exactly the client's committed
  // transfers that touched it.
  for (BankServer* bank : {&first, &second}) bank->stop();
  for (std::size_t b = 0; b < 2; ++b) {
    BankServer& bank = b == 0 ? first : second;
    std::set<std::string> touched;
    for (const auto& client_done : done) {
      for (const Transfer& t : client_done) {
        if (t.end == "ok" && (t.from / 2 == b || t.to / 2 == b)) touched.insert(t.name);
      }
    }
    auto outcomes = bank.outcomes();
    EXPECT_EQ(outcomes["committed"], touched) << "server " << b;
    EXPECT_TRUE(outcomes["other"].empty()) << "server " << b;
  }
  std::printf("%s", said.str().c_str());
}

}  // namespace
