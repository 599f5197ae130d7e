#include "resources/PostgresBranches.h"

#include <omniORB4/omniORB.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/CrashPoint.h"
#include "resources/PostgresConnection.h"

namespace ZV_Resources {

namespace {

constexpr char kUndefinedObject[] = "42704";  // COMMIT/ROLLBACK PREPARED of an unknown gid
// COMMIT/ROLLBACK PREPARED of a gid that another session is ending at this
// moment ("prepared transaction ... is busy"): the recovery scan and the
// branch's own second phase may meet so.
constexpr char kBusy[] = "55000";
constexpr auto kBusyWait = std::chrono::seconds(5);  // for the other session to finish it
constexpr std::size_t kMaxReference = 16384;   // a recorded IOR longer than this is not read
constexpr int kMaxListed = 1000;               // branches looked at per scan

PostgresConnection& postgres(Connection& c) {
  auto* pg = dynamic_cast<PostgresConnection*>(&c);
  if (!pg) {
    throw DatabaseError(DatabaseError::Kind::failed,
                        "two-phase branches need a PostgreSQL connection");
  }
  return *pg;
}

// The gid as a quoted literal, for the statements that take no parameter
// and for the scripts sent in one round trip. The gid has passed
// BranchName's checks; only its own characters (digits, '-', '_' and
// base64's) are let through here all the same, so that nothing else is
// ever spliced into a statement's text, and libpq quotes it besides.
std::string gid_literal(Connection& c, const BranchName& name) {
  for (const char ch : name.gid()) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' || ch == '=' ||
                       ch == '-' || ch == '_';
    if (!plain) throw DatabaseError(DatabaseError::Kind::failed, "not a branch name");
  }
  return postgres(c).quote_literal(name.gid());
}

// A statement of the given kind ("COMMIT PREPARED", ...) with the gid as
// its literal.
std::string with_gid(Connection& c, const char* statement, const BranchName& name) {
  return std::string(statement) + " " + gid_literal(c, name);
}

// Runs the COMMIT or ROLLBACK PREPARED `sql`; while another session is
// ending the same branch, waits for it (at most kBusyWait) and tries again,
// so that the caller then meets the gid gone and asks how it ended.
void end_prepared(Connection& c, const std::string& sql) {
  const auto until = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    try {
      c.execute(sql);
      return;
    } catch (const DatabaseError& e) {
      if (e.code() != kBusy || std::chrono::steady_clock::now() >= until) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string owner_of(const TwoPhaseOptions& o) { return o.node + "/" + o.branch; }

}  // namespace

PostgresBranches::PostgresBranches(Opener open, TwoPhaseOptions options, Events events)
    : m_open(std::move(open)), m_options(std::move(options)), m_events(std::move(events)) {}

PostgresBranches::~PostgresBranches() { stop(); }

void PostgresBranches::stop() {
  {
    ZV_MutexLock lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
}

void PostgresBranches::report(const std::string& text) const {
  if (!m_events) return;
  try {
    m_events(text);
  } catch (...) {
  }
}

void PostgresBranches::start() {
  try {
    std::unique_ptr<Connection> c = m_open();
    c->execute(
        "CREATE TABLE IF NOT EXISTS zv_ots_branches (gid text PRIMARY KEY, owner text NOT NULL, "
        "epoch text NOT NULL, recovery_coordinator text NOT NULL)");
    Rows rows = c->execute("SELECT current_setting('max_prepared_transactions')");
    if (!rows.empty() && rows[0][0] && *rows[0][0] == "0") {
      report("two-phase branches: the server has max_prepared_transactions = 0, so every "
             "branch that wrote something votes to roll back; set it above 0");
    }
  } catch (const std::exception& e) {
    report(std::string("two-phase branches: cannot reach the database at start (") + e.what() +
           "); the recovery scan tries again");
  }
  m_thread = std::thread([this] { run(); });
}

std::optional<BranchName> PostgresBranches::name_for(const CosTransactions::otid_t& otid) const {
  const CORBA::ULong length = otid.tid.length();
  CORBA::Long bqual = otid.bqual_length;
  if (bqual < 0 || static_cast<CORBA::ULong>(bqual) > length) bqual = 0;
  const std::string tid(reinterpret_cast<const char*>(otid.tid.get_buffer()), length - bqual);
  return BranchName::make(otid.formatID, tid, m_options.node, m_options.epoch, m_options.branch);
}

bool PostgresBranches::ours(const BranchName& name) const {
  return name.node() == m_options.node && name.branch() == m_options.branch;
}

LocalTransaction PostgresBranches::transaction(std::shared_ptr<Connection> c,
                                               const BranchName& name) {
  auto xid = std::make_shared<std::string>();  // pg_current_xact_id(), recorded by prepare
  LocalTransaction t;
  t.commit = [c] { c->commit(); };
  t.rollback = [self = shared_from_this(), c, name] {
    c->rollback();
    try {
      self->delete_row(*c, name);
    } catch (...) {
      // Left for a later run's scan, which deletes rows of earlier epochs.
    }
  };
  t.interrupt = [c] { c->interrupt(); };
  t.registered = [self = shared_from_this(), c, name](CosTransactions::RecoveryCoordinator_ptr rc) {
    if (CORBA::is_nil(rc)) {
      throw DatabaseError(DatabaseError::Kind::failed, "no recovery coordinator");
    }
    CORBA::String_var ior = self->m_options.orb->object_to_string(rc);
    // The row's transaction commits with synchronous_commit off: it does
    // not wait for its WAL flush. The row only matters once the branch is
    // prepared, and PREPARE TRANSACTION, later on the same connection,
    // flushes the WAL up to its own record, which comes after this
    // commit's record in the server's one WAL: a prepared branch always
    // has its row on disk (and on a synchronous standby, which PREPARE
    // waits for up to the same point). A server that dies before that
    // loses at most the row of a branch that is not prepared either, and
    // its work with it. The row and the BEGIN go in one round trip.
    PostgresConnection& pg = postgres(*c);
    pg.begin_after(
        "BEGIN; SET LOCAL synchronous_commit TO off; "
        "INSERT INTO zv_ots_branches (gid, owner, epoch, recovery_coordinator) VALUES (" +
        gid_literal(pg, name) + ", " + pg.quote_literal(owner_of(self->m_options)) + ", " +
        pg.quote_literal(self->m_options.epoch) + ", " + pg.quote_literal(ior.in()) +
        ") ON CONFLICT (gid) DO UPDATE SET recovery_coordinator = EXCLUDED.recovery_coordinator; "
        "COMMIT");
  };
  t.prepare = [self = shared_from_this(), c, name, xid]() -> CosTransactions::Vote {
    Rows assigned = c->execute("SELECT pg_current_xact_id_if_assigned()::text");
    if (assigned.empty() || !assigned[0][0]) {
      // Nothing written: nothing to promise.
      c->commit();
      try {
        self->delete_row(*c, name);
      } catch (...) {
      }
      return CosTransactions::VoteReadOnly;
    }
    // An id assigned is the one pg_current_xact_id() gives.
    if (assigned[0][0]->size() > 20) {
      throw DatabaseError(DatabaseError::Kind::failed, "no transaction id");
    }
    *xid = *assigned[0][0];
    // The row's delete and the PREPARE in one round trip (the same
    // transaction either way); a failing DELETE stops the PREPARE. NOWAIT:
    // the row is locked only by another branch of the same gid (two pools
    // misnamed alike in one transaction), which is prepared and waits for
    // this very vote; waiting would hang both.
    std::string tag;
    try {
      const std::string gid = gid_literal(*c, name);
      tag = postgres(*c).execute_script(
          "DELETE FROM zv_ots_branches WHERE gid IN (SELECT gid FROM zv_ots_branches WHERE gid = " +
          gid + " FOR UPDATE NOWAIT); PREPARE TRANSACTION " + gid);
    } catch (const DatabaseError& e) {
      if (e.code() == "55000") {
        self->report("two-phase branch " + name.gid() + " cannot prepare: the server has "
               "max_prepared_transactions = 0 (" + e.what() + "); it votes to roll back");
      } else {
        self->report("two-phase branch " + name.gid() + " cannot prepare (" + e.what() +
               "); it votes to roll back");
      }
      throw;
    }
    // A transaction that had failed earlier answers PREPARE with a
    // rollback and no error: its command tag is then ROLLBACK.
    if (tag != "PREPARE TRANSACTION") {
      self->report("two-phase branch " + name.gid() + " was rolled back at PREPARE (it had failed)");
      throw DatabaseError(DatabaseError::Kind::refused, "not prepared");
    }
    self->wake();
    ZV_OTS_Vesk_CrashPoint::reach("branch_after_prepare");
    return CosTransactions::VoteCommit;
  };
  t.commit_prepared = [self = shared_from_this(), c, name, xid] {
    ZV_OTS_Vesk_CrashPoint::reach("branch_before_commit");
    try {
      if (c->usable()) {
        self->commit_on(*c, name, *xid);
        ZV_OTS_Vesk_CrashPoint::reach("branch_after_commit");
        return;
      }
    } catch (const DatabaseError&) {
      // Whatever failed (the connection ended by a shut-down or an
      // administrator often still looks open, a statement cancelled, a
      // lock not granted), the branch is either still prepared or its
      // fate is in pg_xact_status: a fresh connection tries again and
      // tells which.
    }
    try {
      std::unique_ptr<Connection> fresh = self->m_open();
      self->commit_on(*fresh, name, *xid);
      ZV_OTS_Vesk_CrashPoint::reach("branch_after_commit");
    } catch (const DatabaseError&) {
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
  };
  t.rollback_prepared = [self = shared_from_this(), c, name, xid] {
    try {
      if (c->usable()) return self->rollback_on(*c, name, *xid);
    } catch (const DatabaseError&) {
      // As for the commit: a fresh connection tries again.
    }
    try {
      std::unique_ptr<Connection> fresh = self->m_open();
      self->rollback_on(*fresh, name, *xid);
    } catch (const DatabaseError&) {
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
  };
  return t;
}

void PostgresBranches::commit_on(Connection& c, const BranchName& name, const std::string& xid) {
  try {
    end_prepared(c, with_gid(c, "COMMIT PREPARED", name));
    return;
  } catch (const DatabaseError& e) {
    if (e.code() != kUndefinedObject) throw;
  }
  // Gone already: committed by an earlier try (or the recovery scan), or
  // rolled back by someone else.
  if (xid.empty()) {
    Rows row = c.execute("SELECT 1 FROM zv_ots_branches WHERE gid = $1", {name.gid()});
    if (!row.empty()) {
      report("two-phase branch " + name.gid() + " was rolled back before its commit came");
      throw CosTransactions::HeuristicRollback();
    }
    return;
  }
  Rows status = c.execute("SELECT pg_xact_status($1::xid8)", {xid});
  const Value s = status.empty() ? Value{} : status[0][0];
  if (s && *s == "committed") return;
  if (s && *s == "aborted") {
    report("two-phase branch " + name.gid() + " was rolled back before its commit came");
    throw CosTransactions::HeuristicRollback();
  }
  report("two-phase branch " + name.gid() + " is gone and its outcome cannot be told");
  throw CosTransactions::HeuristicHazard();
}

void PostgresBranches::rollback_on(Connection& c, const BranchName& name,
                                   const std::string& xid) {
  try {
    end_prepared(c, with_gid(c, "ROLLBACK PREPARED", name));
  } catch (const DatabaseError& e) {
    if (e.code() != kUndefinedObject) throw;
    if (!xid.empty()) {
      Rows status = c.execute("SELECT pg_xact_status($1::xid8)", {xid});
      if (!status.empty() && status[0][0] && *status[0][0] == "committed") {
        report("two-phase branch " + name.gid() + " was committed before its rollback came");
        throw CosTransactions::HeuristicCommit();
      }
    }
  }
  delete_row(c, name);
}

void PostgresBranches::delete_row(Connection& c, const BranchName& name) {
  // A row locked now belongs to another branch of the same gid (pools
  // misnamed alike), prepared: that branch's own end removes it or keeps
  // it, and waiting for it here could hang the transaction that decides
  // it.
  c.execute("DELETE FROM zv_ots_branches WHERE gid IN (SELECT gid FROM zv_ots_branches "
            "WHERE gid = $1 FOR UPDATE SKIP LOCKED)",
            {name.gid()});
}

void PostgresBranches::commit_prepared(const BranchName& name, const std::string& xid) {
  try {
    std::unique_ptr<Connection> c = m_open();
    commit_on(*c, name, xid);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

void PostgresBranches::rollback_prepared(const BranchName& name, const std::string& xid) {
  try {
    std::unique_ptr<Connection> c = m_open();
    rollback_on(*c, name, xid);
  } catch (const DatabaseError&) {
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

bool PostgresBranches::is_prepared(const BranchName& name) {
  std::unique_ptr<Connection> c = m_open();
  return !c->execute("SELECT 1 FROM pg_prepared_xacts WHERE gid = $1 AND "
                     "database = current_database()",
                     {name.gid()})
              .empty();
}

void PostgresBranches::forget(const BranchName& name) {
  std::unique_ptr<Connection> c = m_open();
  delete_row(*c, name);
}

std::size_t PostgresBranches::scan() {
  std::unique_ptr<Connection> c = m_open();
  Rows rows = c->execute(
      "SELECT p.gid, b.recovery_coordinator FROM pg_prepared_xacts p "
      "LEFT JOIN zv_ots_branches b ON b.gid = p.gid "
      "WHERE p.database = current_database() ORDER BY p.prepared LIMIT " +
      std::to_string(kMaxListed));
  std::size_t waiting = 0;
  for (const Row& row : rows) {
    if (row.size() != 2 || !row[0]) continue;
    std::optional<BranchName> name = BranchName::parse(*row[0]);
    if (!name || !ours(*name)) continue;  // another application's, or another pool's
    if (!row[1] || row[1]->empty() || row[1]->size() > kMaxReference) {
      report("two-phase branch " + name->gid() +
             " is prepared without a recorded recovery coordinator; an operator must end it");
      ++waiting;
      continue;
    }
    enum class Decision { commit, roll_back, gone, wait } decision = Decision::wait;
    std::string answer = "no answer";  // what the coordinator said, for the report
    try {
      CORBA::Object_var obj = m_options.orb->string_to_object(row[1]->c_str());
      CosTransactions::RecoveryCoordinator_var rc =
          CosTransactions::RecoveryCoordinator::_unchecked_narrow(obj.in());
      if (CORBA::is_nil(rc.in())) throw CORBA::INV_OBJREF();
      omniORB::setClientCallTimeout(rc.in(), static_cast<CORBA::ULong>(m_options.call_timeout.count()));
      PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(name->gid().c_str());
      CORBA::Object_var self = m_options.poa->create_reference_with_id(
          id.in(), "IDL:omg.org/CosTransactions/Resource:1.0");
      CosTransactions::Resource_var resource = CosTransactions::Resource::_unchecked_narrow(self.in());
      const CosTransactions::Status status = rc->replay_completion(resource.in());
      answer = "status " + std::to_string(static_cast<int>(status));
      switch (status) {
        case CosTransactions::StatusCommitted:
        case CosTransactions::StatusCommitting:
          decision = Decision::commit;
          break;
        case CosTransactions::StatusRolledBack:
        case CosTransactions::StatusRollingBack:
        case CosTransactions::StatusMarkedRollback:
          decision = Decision::roll_back;
          break;
        case CosTransactions::StatusNoTransaction:
          decision = Decision::gone;
          break;
        default:
          break;
      }
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      answer = "OBJECT_NOT_EXIST";
      decision = Decision::gone;
    } catch (const CORBA::Exception& e) {
      answer = e._name();
      // Not prepared at the coordinator yet, or unreachable: next time.
    }
    {
      // No such transaction: presumed abort -- but only when the
      // coordinator says so twice, a scan period apart. A coordinator may
      // answer so for a moment while a transaction whose commit did not
      // reach every participant passes from its live object to its
      // re-driver, which then answers StatusCommitted.
      ZV_MutexLock lock(m_mutex);
      if (decision != Decision::gone) {
        m_gone_once.erase(name->gid());
      } else if (m_gone_once.erase(name->gid()) != 0) {
        decision = Decision::roll_back;
      } else {
        m_gone_once.insert(name->gid());
        decision = Decision::wait;
      }
    }
    try {
      switch (decision) {
        case Decision::commit:
          commit_on(*c, *name, "");
          report("two-phase branch " + name->gid() + " committed by the recovery scan (" +
                 answer + ")");
          break;
        case Decision::roll_back:
          rollback_on(*c, *name, "");
          report("two-phase branch " + name->gid() + " rolled back by the recovery scan (" +
                 answer + ")");
          break;
        case Decision::gone:  // (decided above: never left so)
        case Decision::wait:
          ++waiting;
          break;
      }
    } catch (const CORBA::Exception&) {
      // A heuristic outcome, reported already; nothing more to do here.
    } catch (const DatabaseError& e) {
      report("two-phase branch " + name->gid() + ": the recovery scan could not end it (" +
             e.what() + ")");
      ++waiting;
    }
  }
  // Rows of earlier runs whose branches are no longer prepared.
  c->execute(
      "DELETE FROM zv_ots_branches b WHERE b.owner = $1 AND b.epoch <> $2 AND NOT EXISTS "
      "(SELECT 1 FROM pg_prepared_xacts p WHERE p.gid = b.gid)",
      {owner_of(m_options), m_options.epoch});
  return waiting;
}

void PostgresBranches::wake() {
  ZV_MutexLock lock(m_mutex);
  m_prepared = true;
  m_changed.notify_all();
}

void PostgresBranches::run() {
  std::size_t waiting = 0;
  bool first = true;
  for (;;) {
    if (!first) {
      ZV_MutexUniqueLock lock(m_mutex);
      // Nothing waits: sleep until a branch prepares.
      if (waiting == 0) {
        m_changed.wait(lock, [&]() ZV_REQUIRES(m_mutex) { return m_stopping || m_prepared; });
      }
      m_prepared = false;
      // Give the coordinator a period to end it by itself.
      m_changed.wait_for(lock, m_options.recovery_scan_period,
                         [&]() ZV_REQUIRES(m_mutex) { return m_stopping; });
      if (m_stopping) return;
    }
    first = false;
    try {
      waiting = scan();
    } catch (const std::exception& e) {
      report(std::string("two-phase branches: the recovery scan failed (") + e.what() + ")");
      waiting = 1;
    } catch (...) {
      waiting = 1;
    }
    ZV_MutexLock lock(m_mutex);
    if (m_stopping) return;
  }
}

}  // namespace ZV_Resources
