/*
 * Writes a row for a transaction in the same database and local transaction as its work, so that
 * its commit can be looked up later by name. The commit callable uses the work's own connection,
 * while create, committed and forget each open another that lasts for one statement. The table has
 * to exist before the first commit, since a failing insert throws before connection->commit() is
 * reached.
 */
#include "resources/OutcomeTable.h"

#include <chrono>

#include "platform/base/CrashPoint.h"

namespace ZV_Resources {

namespace {

const char kHex[] = "0123456789abcdef";

void put_hex(std::string& out, unsigned char byte) {
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OutcomeTable::OutcomeTable(Opener open) : m_open(std::move(open)) {}

std::unique_ptr<Connection> OutcomeTable::connect() const {
  std::unique_ptr<Connection> c = m_open();
  // An opener that returns null surfaces as DatabaseError too, so callers can dereference the
  // result unchecked.
  if (!c) throw DatabaseError(DatabaseError::Kind::failed, "no connection");
  return c;
}

void OutcomeTable::create() {
  connect()->execute(
      "CREATE TABLE IF NOT EXISTS zv_ots_outcomes "
      "(tid TEXT PRIMARY KEY, committed_us BIGINT NOT NULL)");
}

std::optional<std::string> OutcomeTable::name_for(const CosTransactions::otid_t& otid) {
  const CORBA::ULong n = otid.tid.length();
  if (n == 0 || n > max_tid) return std::nullopt;
  std::string name;
  name.reserve(8 + 2 * n);
  // Unsigned, so a negative formatID shifts cleanly: -1 gives ffffffff. With formatID 1 and tid
  // bytes 0a ff the name is 000000010aff.
  const auto format = static_cast<std::uint32_t>(otid.formatID);
  for (int shift = 24; shift >= 0; shift -= 8) {
    put_hex(name, static_cast<unsigned char>((format >> shift) & 0xff));
  }
  for (CORBA::ULong i = 0; i < n; ++i) put_hex(name, otid.tid[i]);
  return name;
}

bool OutcomeTable::valid(const std::string& name) {
  // The minimum of 10 is the 8 formatID digits plus one tid byte.
  if (name.size() < 10 || name.size() > max_name || name.size() % 2 != 0) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

LocalTransaction OutcomeTable::transaction(std::shared_ptr<Connection> connection,
                                           const std::string& name) {
  LocalTransaction t;
  // Each callable shares ownership of the connection, which therefore lives at least as long as
  // they do.
  t.begin = [connection] { connection->begin(); };
  t.commit = [connection, name] {
    ZV_OTS_Vesk_CrashPoint::reach("last_before_commit");
    // A row there already (a tid used twice) fails the insert: the work
    // rolls back, and the outcome kept stays the first one's.
    connection->execute("INSERT INTO zv_ots_outcomes (tid, committed_us) VALUES ($1, $2)",
                        {name, now_us()});
    connection->commit();
    ZV_OTS_Vesk_CrashPoint::reach("last_after_commit");
  };
  t.rollback = [connection] { connection->rollback(); };
  t.interrupt = [connection] { connection->interrupt(); };
  return t;
}

bool OutcomeTable::committed(const std::string& name) const {
  return !connect()->execute("SELECT 1 FROM zv_ots_outcomes WHERE tid = $1", {name}).empty();
}

void OutcomeTable::forget(const std::string& name) const {
  connect()->execute("DELETE FROM zv_ots_outcomes WHERE tid = $1", {name});
}

}  // namespace ZV_Resources
