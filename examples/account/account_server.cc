// account_server: a server whose Account objects keep their balances in a
// database and take part in their callers' transactions.
//
//   account_server [--sqlite FILE | --postgres CONNINFO] [--account NAME ...]
//                  [--pool N] [--tls-cert FILE --tls-key FILE --tls-ca FILE]
//                  [--two-phase --log DIR --node NAME --endpoint giop:tcp:127.0.0.1:PORT
//                   [--recovery-scan MS]]
//                  [-ORBxxx VALUE ...]
//
// The balances are rows of a table `accounts` (name, balance), in the SQLite
// file FILE (default accounts.db, created on first start) or in the
// PostgreSQL database that the libpq connection string CONNINFO names
// (its password, if any, from PGPASSWORD or a password file: a password on
// the command line is refused, as others can read it). Each --account NAME
// serves one account (default: one named "main"), created with a balance
// of 0 when it is new. --pool N: at most N database connections, hence N
// transactions working at once (default 4).
//
// A deposit or withdrawal is SQL on the connection of the caller's
// transaction (ZV_Resources::ConnectionPool::join): the first one in a
// transaction begins a database transaction and registers it as the
// transaction's resource; the client's commit commits it. A withdrawal
// that would make the balance negative raises Bank::InsufficientFunds and
// marks the transaction rollback-only.
//
// The transaction service plug-in is linked in: a request that carries a
// transaction of another process is imported into this one (the server's
// own transaction service joins it by interposition), so the servant sees
// the caller's transaction as its current one. Prints "account: IOR:..."
// per account when ready (in the order of the --account options), one line
// per completion it takes part in, and runs until SIGINT or SIGTERM.
//
// With the TLS options (those of ots-vesk-server, with its
// --tls-key-password-file FILE or ZV_OTS_TLS_KEY_PASSWORD) it listens on
// giop:ssl:127.0.0.1 only.
//
// --two-phase (PostgreSQL only) takes part in transactions that commit in
// two phases, with other servers: its own transaction service runs with
// two-phase commit (its decision log in DIR, as node NAME), and the
// database work of a transaction is a prepared branch (PREPARE TRANSACTION)
// until the coordinator decides. The branches' objects live on the fixed
// --endpoint, so that after a restart the coordinator's commit still
// reaches them, and the pool's recovery scan finishes any branch left
// prepared; it runs at start and every MS milliseconds (--recovery-scan,
// default 10000, at least 100) while a branch waits.
#include <Bank.hh>
#include <ZV_OTS_Current.hh>
#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "platform/base/StopSignals.h"
#include "platform/orb/TlsLoader.h"
#include "platform/orb/ZV_ORB.h"
#include "resources/ConnectionPool.h"
#include "resources/PostgresConnection.h"
#include "resources/SqliteConnection.h"

namespace {

using ZV_Resources::ConnectionPool;
using ZV_Resources::DatabaseError;
using ZV_Resources::Param;

struct Options {
  std::string sqlite = "accounts.db";
  std::string postgres;  // a connection string; SQLite when empty
  std::vector<std::string> accounts;
  std::size_t pool = 4;
  bool two_phase = false;
  std::string log, node, endpoint;  // with two_phase
  long recovery_scan_ms = 10000;
};

// What each transaction did to each account, for the line printed when it
// ends.
class Journal {
 public:
  void note(const std::string& transaction, const std::string& account, CORBA::Long amount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Totals& t = m_open[transaction][account];
    (amount >= 0 ? t.deposits : t.withdrawals) += amount >= 0 ? amount : -static_cast<long long>(amount);
  }

  void ended(const std::string& transaction, ZV_Resources::Outcome outcome) {
    std::map<std::string, Totals> done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto found = m_open.find(transaction);
      if (found == m_open.end()) return;
      done = std::move(found->second);
      m_open.erase(found);
    }
    const char* how = outcome == ZV_Resources::Outcome::committed     ? "committed"
                      : outcome == ZV_Resources::Outcome::rolled_back ? "rolled back"
                                                                      : "outcome unknown of";
    for (const auto& [account, t] : done) {
      std::string what;
      if (t.deposits) what = "deposit of " + std::to_string(t.deposits);
      if (t.withdrawals) {
        what += (what.empty() ? "" : " and ") + std::string("withdrawal of ") +
                std::to_string(t.withdrawals);
      }
      if (what.empty()) continue;
      std::printf("%s %s to %s in %s\n", how, what.c_str(), account.c_str(), transaction.c_str());
    }
    std::fflush(stdout);
  }

 private:
  struct Totals {
    long long deposits = 0;
    long long withdrawals = 0;
  };
  std::mutex m_mutex;
  std::map<std::string, std::map<std::string, Totals>> m_open;
};

class AccountImpl : public virtual POA_Bank::Account {
 public:
  AccountImpl(std::string name, ConnectionPool& pool, CosTransactions::Current_ptr current,
              Journal& journal)
      : m_name(std::move(name)),
        m_pool(pool),
        m_current(CosTransactions::Current::_duplicate(current)),
        m_journal(journal) {}

  void deposit(CORBA::Long amount) override {
    if (amount <= 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    ConnectionPool::Lease lease = m_pool.join();  // TRANSACTION_REQUIRED without one
    ZV_Resources::Rows rows;
    try {
      // The guard keeps the sum within 64 bits (SQLite would turn it into
      // a floating-point number instead of failing).
      rows = lease->execute(
          "UPDATE accounts SET balance = balance + $1 WHERE name = $2 AND balance <= $3 "
          "RETURNING balance",
          {Param{std::int64_t{amount}}, m_name, Param{LLONG_MAX - amount}});
    } catch (const DatabaseError& e) {
      lease.fail(e);
    }
    if (rows.empty()) {
      lease.rollback_only();
      throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
    }
    m_journal.note(transaction(), m_name, amount);
  }

  void withdraw(CORBA::Long amount) override {
    if (amount <= 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    ConnectionPool::Lease lease = m_pool.join();
    ZV_Resources::Rows rows;
    try {
      rows = lease->execute(
          "UPDATE accounts SET balance = balance - $1 WHERE name = $2 AND balance >= $1 "
          "RETURNING balance",
          {Param{std::int64_t{amount}}, m_name});
      if (rows.empty()) {
        rows = lease->execute("SELECT balance FROM accounts WHERE name = $1", {m_name});
        // Nothing of this transaction may count now, not even what it did
        // before.
        lease.rollback_only();
        throw Bank::InsufficientFunds(rows.empty() ? 0 : std::stoll(*rows[0][0]), amount);
      }
    } catch (const DatabaseError& e) {
      lease.fail(e);
    }
    m_journal.note(transaction(), m_name, -amount);
  }

  CORBA::LongLong balance() override {
    ConnectionPool::Borrowed c = m_pool.borrow();
    try {
      ZV_Resources::Rows rows = c->execute("SELECT balance FROM accounts WHERE name = $1", {m_name});
      return rows.empty() ? 0 : std::stoll(*rows[0][0]);
    } catch (const DatabaseError&) {
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
  }

 private:
  std::string transaction() {
    CORBA::String_var name = m_current->get_transaction_name();
    return name.in();
  }

  const std::string m_name;
  ConnectionPool& m_pool;
  CosTransactions::Current_var m_current;
  Journal& m_journal;
};

// Options of our own out of argv (the ORB's stay).
Options take_options(int& argc, char** argv) {
  Options o;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--sqlite" && has_value) {
      o.sqlite = argv[++i];
    } else if (a == "--postgres" && has_value) {
      o.postgres = argv[++i];
    } else if (a == "--account" && has_value) {
      o.accounts.push_back(argv[++i]);
    } else if (a == "--pool" && has_value) {
      o.pool = std::strtoul(argv[++i], nullptr, 10);
      if (o.pool == 0 || o.pool > 64) throw std::invalid_argument("--pool takes 1 to 64");
    } else if (a == "--two-phase") {
      o.two_phase = true;
    } else if (a == "--log" && has_value) {
      o.log = argv[++i];
    } else if (a == "--node" && has_value) {
      o.node = argv[++i];
    } else if (a == "--endpoint" && has_value) {
      o.endpoint = argv[++i];
    } else if (a == "--recovery-scan" && has_value) {
      o.recovery_scan_ms = std::strtol(argv[++i], nullptr, 10);
      if (o.recovery_scan_ms < 100 || o.recovery_scan_ms > 3600000) {
        throw std::invalid_argument("--recovery-scan takes 100 to 3600000 (milliseconds)");
      }
    } else if (a == "--sqlite" || a == "--postgres" || a == "--account" || a == "--pool" ||
               a == "--log" || a == "--node" || a == "--endpoint" || a == "--recovery-scan") {
      throw std::invalid_argument(a + " needs a value");
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  if (o.accounts.empty()) o.accounts.push_back("main");
  if (o.two_phase && (o.postgres.empty() || o.log.empty() || o.node.empty() ||
                      o.endpoint.empty() || o.endpoint.back() == ':')) {
    throw std::invalid_argument(
        "--two-phase needs --postgres, --log, --node and an --endpoint with a fixed port");
  }
  if (!o.two_phase && (!o.log.empty() || !o.node.empty())) {
    throw std::invalid_argument("--log and --node go with --two-phase");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the waiting thread below receives these.
  ZV_StopSignals::block();

  try {
    const Options options = take_options(argc, argv);
    ConnectionPool::Opener open;
    if (!options.postgres.empty()) {
      if (ZV_Resources::PostgresConnection::names_password(options.postgres)) {
        std::fprintf(stderr,
                     "account_server: no password in --postgres, please: others can read a "
                     "command line (use PGPASSWORD or a password file, PGPASSFILE)\n");
        return 2;
      }
      open = [conninfo = options.postgres] {
        return std::make_unique<ZV_Resources::PostgresConnection>(conninfo);
      };
    } else {
      open = [file = options.sqlite] { return std::make_unique<ZV_Resources::SqliteConnection>(file); };
    }
    // The table and the accounts, before anything is served.
    {
      std::unique_ptr<ZV_Resources::Connection> c = open();
      c->execute(
          "CREATE TABLE IF NOT EXISTS accounts (name TEXT PRIMARY KEY, "
          "balance BIGINT NOT NULL CHECK (balance >= 0))");
      // Only a new name is inserted. An existing row is seen by a plain read
      // and never touched: a branch left prepared by an earlier run may hold
      // its lock, and only this server's recovery, which runs after this,
      // ends that branch (ON CONFLICT alone would wait for it for ever).
      for (const std::string& name : options.accounts) {
        c->execute("INSERT INTO accounts (name, balance) SELECT $1, 0 WHERE NOT EXISTS "
                   "(SELECT 1 FROM accounts WHERE name = $1) ON CONFLICT (name) DO NOTHING",
                   {name});
      }
    }

    // TLS (--tls-cert FILE --tls-key FILE --tls-ca FILE, as the daemon's):
    // the credentials go in before the ORB starts, and it then listens on
    // giop:ssl only.
    ZV_CORBA::ORBInitOptions init;
    const ZV_CORBA::TlsFiles tls = ZV_CORBA::take_tls_arguments(argc, argv);
    if (tls.any()) {
      ZV_CORBA::TlsLoader::install(tls);
      init.default_endpoint = "giop:ssl:127.0.0.1:";
    }
    if (!options.endpoint.empty()) init.default_endpoint = options.endpoint;
    if (options.two_phase) {
      init.overrides.emplace_back("plugins:ots_vesk:two_phase_commit", ZV_Config::Value(true));
      init.overrides.emplace_back("plugins:ots_vesk:log_directory", ZV_Config::Value(options.log));
      init.overrides.emplace_back("plugins:ots_vesk:node_name", ZV_Config::Value(options.node));
    }
    // ZV_CORBA::ORB_init listens on 127.0.0.1 unless told otherwise.
    ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argc, argv, "account_server", &init);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());

    Journal journal;
    ConnectionPool::Options pool_options;
    // With two-phase commit: the branches' POA, under a manager that holds
    // requests until the pool is up (a branch asked for before then would
    // be taken for gone).
    PortableServer::POA_var branches;
    if (options.two_phase) {
      // A test may hold the start here, before the branches' objects exist.
      ZV_OTS_Vesk_CrashPoint::reach("account_before_branches");
      branches = ConnectionPool::make_branch_poa(root.in(), "account-branches",
                                                 PortableServer::POAManager::_nil());
      ZV_Resources::TwoPhaseOptions two;
      two.node = options.node;
      // A new run id at each start: the branches of earlier runs are told apart.
      two.epoch = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
      two.branch = "accounts";
      two.orb = CORBA::ORB::_duplicate(orb.in());
      two.poa = PortableServer::POA::_duplicate(branches.in());
      two.recovery_scan_period = std::chrono::milliseconds(options.recovery_scan_ms);
      pool_options.two_phase = two;
      pool_options.on_event = [](const std::string& text) {
        std::fprintf(stderr, "account_server: %s\n", text.c_str());
      };
    }
    pool_options.size = options.pool;
    pool_options.on_end = [&journal](const std::string& transaction, ZV_Resources::Outcome outcome) {
      journal.ended(transaction, outcome);
    };
    auto pool = std::make_unique<ConnectionPool>(open, current.in(), root.in(), pool_options);

    std::vector<std::string> iors;
    for (const std::string& name : options.accounts) {
      PortableServer::Servant_var<AccountImpl> account =
          new AccountImpl(name, *pool, current.in(), journal);
      PortableServer::ObjectId_var id = root->activate_object(account.in());
      obj = root->id_to_reference(id.in());
      CORBA::String_var ior = orb->object_to_string(obj.in());
      iors.push_back(ior.in());
    }
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    if (!CORBA::is_nil(branches.in())) {
      PortableServer::POAManager_var branches_manager = branches->the_POAManager();
      branches_manager->activate();
    }
    for (const std::string& ior : iors) std::printf("account: %s\n", ior.c_str());
    std::fflush(stdout);

    ZV_StopSignals::wait();
    // Live transactions are rolled back here, and their connections come
    // back to the pool, which closes them before the ORB goes.
    orb->shutdown(true);
    pool.reset();
    orb->destroy();
    return 0;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "account_server: %s\n", e.what());
    return 2;
  } catch (const DatabaseError& e) {
    std::fprintf(stderr, "account_server: database: %s\n", e.what());
    return 1;
  } catch (const ZV_CORBA::TlsError& e) {
    std::fprintf(stderr, "account_server: %s\n", e.what());
    return 1;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "account_server: %s\n", e._name());
    return 1;
  }
}
