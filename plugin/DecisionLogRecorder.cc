#include "plugin/DecisionLogRecorder.h"

#include <cstdint>

#include "log/CrashPoint.h"

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool get32(const std::string& in, std::size_t& at, std::uint32_t& v) {
  if (in.size() - at < 4 || at > in.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  at += 4;
  return true;
}

}  // namespace

ZV_OTS_Vesk_DecisionLogRecorder::ZV_OTS_Vesk_DecisionLogRecorder(
    std::unique_ptr<ZV_OTS_Vesk_DecisionLog> log)
    : m_log(std::move(log)) {}

std::string ZV_OTS_Vesk_DecisionLogRecorder::key(const CosTransactions::otid_t& otid) {
  std::string k;
  k.reserve(8 + otid.tid.length());
  put32(k, static_cast<std::uint32_t>(otid.formatID));
  put32(k, static_cast<std::uint32_t>(otid.bqual_length));
  for (CORBA::ULong i = 0; i < otid.tid.length(); ++i) k.push_back(static_cast<char>(otid.tid[i]));
  return k;
}

std::string ZV_OTS_Vesk_DecisionLogRecorder::payload(const std::vector<std::string>& participants) {
  std::string p;
  put32(p, static_cast<std::uint32_t>(participants.size()));
  for (const std::string& one : participants) {
    put32(p, static_cast<std::uint32_t>(one.size()));
    p += one;
  }
  return p;
}

std::vector<std::string> ZV_OTS_Vesk_DecisionLogRecorder::participants(const std::string& payload) {
  std::vector<std::string> out;
  std::size_t at = 0;
  std::uint32_t n = 0;
  if (!get32(payload, at, n)) return {};
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t length = 0;
    if (!get32(payload, at, length) || payload.size() - at < length) return {};
    out.push_back(payload.substr(at, length));
    at += length;
  }
  if (at != payload.size()) return {};
  return out;
}

void ZV_OTS_Vesk_DecisionLogRecorder::add_undone(const std::string& key) {
  ZV_MutexLock lock(m_mutex);
  m_undone.insert(key);
}

bool ZV_OTS_Vesk_DecisionLogRecorder::decided(const std::string& key) {
  ZV_MutexLock lock(m_mutex);
  return m_undone.count(key) != 0;
}

ZV_OTS_Vesk_DecisionRecorder::Recorded ZV_OTS_Vesk_DecisionLogRecorder::record_commit(
    const CosTransactions::otid_t& otid, const std::vector<std::string>& participants) {
  // Fenced already: this record never reaches the disk.
  if (m_log->fenced()) return Recorded::kNotWritten;
  ZV_OTS_Vesk_LogRecord record;
  record.type = ZV_OTS_Vesk_LogRecord::Type::decision_commit;
  record.key = key(otid);
  record.payload = payload(participants);
  try {
    m_log->force(record);
    ZV_OTS_Vesk_CrashPoint::reach("decision_durable");
    add_undone(record.key);
    return Recorded::kDurable;
  } catch (const ZV_OTS_Vesk_DecisionLogError& e) {
    // A record too large is refused before anything is written; any other
    // failure may have left it on disk.
    return e.kind() == ZV_OTS_Vesk_DecisionLogError::Kind::invalid ? Recorded::kNotWritten
                                                                   : Recorded::kInDoubt;
  }
}

void ZV_OTS_Vesk_DecisionLogRecorder::record_end(const CosTransactions::otid_t& otid) {
  record_end_of(key(otid));
}

void ZV_OTS_Vesk_DecisionLogRecorder::record_end_of(const std::string& key) {
  ZV_OTS_Vesk_LogRecord record;
  record.type = ZV_OTS_Vesk_LogRecord::Type::end;
  record.key = key;
  {
    ZV_MutexLock lock(m_mutex);
    m_undone.erase(key);
  }
  try {
    m_log->append(record);
  } catch (const ZV_OTS_Vesk_DecisionLogError&) {
    // Without its end the decision is re-driven after a restart, which the
    // participants answer again.
  }
}

void ZV_OTS_Vesk_DecisionLogRecorder::deliver_later(const CosTransactions::otid_t& otid,
                                                    const std::vector<std::string>& participants) {
  // Without a deliverer the decision keeps no end, and the next start
  // re-drives it.
  if (m_deliverer) m_deliverer(key(otid), participants);
}

void ZV_OTS_Vesk_DecisionLogRecorder::crash_point(const char* name) {
  ZV_OTS_Vesk_CrashPoint::reach(name);
}
