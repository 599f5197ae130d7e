/*
 * Turns the steps of two-phase commit into log records and keeps in-memory sets that mirror what
 * those records mean, so that a question about an outcome is answered without reading the log. A
 * step that must survive a crash is forced first; only then are the sets changed under the mutex,
 * and the figures are told outside it. Records that merely close something are appended and may be
 * lost, since a restart redoes that work. At start the recovered log fills the same sets, after
 * which decisions move through them until an end is recorded. The methods taking an otid convert
 * it to the log's key, which identifies the transaction in the sets, the records and the figures.
 */
#include "plugin/DecisionLogRecorder.h"

#include <chrono>
#include <cstdint>

#include "platform/base/CrashPoint.h"
#include "platform/ots/OTID.h"
#include "plugin/HeuristicRecord.h"
#include "plugin/RecoveredLog.h"

namespace {

using Type = ZV_OTS_Vesk_LogRecord::Type;
using Doubt = ZV_OTS_Vesk_TwoPhaseFigures::Doubt;

// Most significant byte first, whatever the host's byte order: 258 is written as 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads what put32 wrote and moves `at` past it. On false neither `at` nor `v` has changed.
bool get32(const std::string& in, std::size_t& at, std::uint32_t& v) {
  // The subtraction is unsigned and wraps when `at` is past the end; the second test catches that
  // case.
  if (in.size() - at < 4 || at > in.size()) return false;
  v = 0;
  // The cast to unsigned char matters where char is signed: a byte 0x80 would otherwise extend its
  // sign and overwrite the higher bits already gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  at += 4;
  return true;
}

// Wall-clock time, because the value is stored in heuristic records and read back by a later
// process, where a steady clock's reading would mean nothing.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Saturates instead of wrapping, so that a huge count never shows as a small one: 4294967296 gives
// 4294967295, not 0.
std::uint32_t count32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

ZV_OTS_Vesk_DecisionLogRecorder::ZV_OTS_Vesk_DecisionLogRecorder(
    std::unique_ptr<ZV_OTS_Vesk_DecisionLog> log)
    : m_log(std::move(log)), m_figures(std::make_shared<ZV_OTS_Vesk_TwoPhaseFigures>(&otid_text)) {
  // The reader captures the log itself, not this object. The pointer stays good until the
  // destructor detaches it, which must come before m_log is destroyed because others may still
  // share the figures.
  ZV_OTS_Vesk_DecisionLog* l = m_log.get();
  m_figures->attach_log([l] {
    return ZV_OTS_Vesk_TwoPhaseFigures::LogFigures{l->flushes(), l->fenced()};
  });
}

ZV_OTS_Vesk_DecisionLogRecorder::~ZV_OTS_Vesk_DecisionLogRecorder() { m_figures->detach_log(); }

// For formatID 1, bqual_length 2 and a tid of three bytes AA BB CC the key is 11 bytes: 00 00 00
// 01, 00 00 00 02, AA BB CC. The tid needs no length of its own, as it runs to the end of the key.
// Keys are stored in the log, so a change of this layout would stop new keys from matching old
// records.
std::string ZV_OTS_Vesk_DecisionLogRecorder::key(const CosTransactions::otid_t& otid) {
  std::string k;
  k.reserve(8 + otid.tid.length());
  put32(k, static_cast<std::uint32_t>(otid.formatID));
  put32(k, static_cast<std::uint32_t>(otid.bqual_length));
  for (CORBA::ULong i = 0; i < otid.tid.length(); ++i) k.push_back(static_cast<char>(otid.tid[i]));
  return k;
}

std::string ZV_OTS_Vesk_DecisionLogRecorder::otid_text(const std::string& key) {
  std::size_t at = 0;
  std::uint32_t format = 0, bqual = 0;
  // Eight bytes are the least a key can have; exactly eight gives an otid with an empty tid.
  if (!get32(key, at, format) || !get32(key, at, bqual)) return std::string();
  CosTransactions::otid_t otid;
  otid.formatID = static_cast<CORBA::Long>(format);
  otid.bqual_length = static_cast<CORBA::Long>(bqual);
  otid.tid.length(static_cast<CORBA::ULong>(key.size() - at));
  for (CORBA::ULong i = 0; at + i < key.size(); ++i) {
    otid.tid[i] = static_cast<CORBA::Octet>(key[at + i]);
  }
  return ZV_OTS_OTID::to_string(otid);
}

// For {"ab", "c"} this is 15 bytes: the count 2, the length 2 and "ab", the length 1 and "c", that
// is 4 + 6 + 5. An empty list is still four bytes, a count of 0.
std::string ZV_OTS_Vesk_DecisionLogRecorder::payload(const std::vector<std::string>& participants) {
  std::string p;
  put32(p, static_cast<std::uint32_t>(participants.size()));
  for (const std::string& one : participants) {
    put32(p, static_cast<std::uint32_t>(one.size()));
    p += one;
  }
  return p;
}

// All or nothing: a damaged payload never yields a partial list. A valid payload with no
// participants gives an empty list too, so the caller cannot tell the two apart from the result.
std::vector<std::string> ZV_OTS_Vesk_DecisionLogRecorder::participants(const std::string& payload) {
  std::vector<std::string> out;
  std::size_t at = 0;
  std::uint32_t n = 0;
  if (!get32(payload, at, n)) return {};
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t length = 0;
    // get32 has left `at` within the payload, so the subtraction cannot wrap; comparing this way
    // also avoids an overflow in at + length.
    if (!get32(payload, at, length) || payload.size() - at < length) return {};
    out.push_back(payload.substr(at, length));
    at += length;
  }
  // Bytes left over after the last entry mean that the count and the contents disagree, so the
  // whole payload is refused.
  if (at != payload.size()) return {};
  return out;
}

void ZV_OTS_Vesk_DecisionLogRecorder::add_undone(const std::string& key) {
  ZV_MutexLock lock(m_mutex);
  m_undone.insert(key);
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

// False does not mean rolled back: a decision in doubt or waiting for its last resource also gives
// false. outcome_of() tells these apart.
bool ZV_OTS_Vesk_DecisionLogRecorder::decided(const std::string& key) {
  ZV_MutexLock lock(m_mutex);
  return m_undone.count(key) != 0;
}

CosTransactions::Status ZV_OTS_Vesk_DecisionLogRecorder::outcome_of(const std::string& key) {
  ZV_MutexLock lock(m_mutex);
  // A known commit is looked for first, so it wins over a doubt noted for the same key.
  if (m_undone.count(key)) return CosTransactions::StatusCommitted;
  if (m_in_doubt.count(key) || m_last_pending.count(key)) return CosTransactions::StatusUnknown;
  return CosTransactions::StatusRolledBack;
}

// Rebuilds the sets from the log without writing to it. Each lock is confined to its own block
// because the figures must not be told while m_mutex is held.
void ZV_OTS_Vesk_DecisionLogRecorder::recovered(const ZV_OTS_Vesk_RecoveredLog& found) {
  for (const ZV_OTS_Vesk_RecoveredLog::Decision& d : found.decisions()) {
    add_undone(d.key);
    m_figures->decision_found(d.key, d.decided_us, count32(d.participants.size()));
  }
  for (const ZV_OTS_Vesk_RecoveredLog::LastDecision& d : found.last_decisions()) {
    {
      ZV_MutexLock lock(m_mutex);
      m_last_pending.insert(d.key);
    }
    // The last resource counts as one more party to hear from: with three prepared participants
    // the figure is 4.
    m_figures->decision_found(d.key, d.recorded_us, count32(d.participants.size() + 1));
  }
  for (const ZV_OTS_Vesk_RecoveredLog::Heuristic& h : found.heuristics()) {
    {
      ZV_MutexLock lock(m_mutex);
      // The payload is kept exactly as logged, since forget_heuristics_of() must repeat it to
      // clear the heuristic.
      m_heuristics[h.key].push_back(h.payload);
    }
    m_figures->heuristic_kept(h.key, h.record.participant, h.record.heuristic,
                              h.record.reported_us);
  }
}

ZV_OTS_Vesk_DecisionRecorder::Recorded ZV_OTS_Vesk_DecisionLogRecorder::record_commit(
    const CosTransactions::otid_t& otid, const std::vector<std::string>& participants) {
  // Fenced already: this record never reaches the disk.
  if (m_log->fenced()) return Recorded::kNotWritten;
  ZV_OTS_Vesk_LogRecord record;
  record.type = Type::decision_commit;
  record.key = key(otid);
  record.payload = payload(participants);
  // Counted from before the forced write: a flush that stalls shows as an
  // old prepared transaction.
  m_figures->decision_begun(record.key);
  // decision_begun above needs a counterpart on each path: a record not written ends it at once,
  // one in doubt becomes unfinished, and a durable one stays open until record_end_of().
  switch (force(record, "decision_durable")) {
    case Recorded::kDurable: {
      ZV_MutexLock lock(m_mutex);
      // Both sets change under one lock, so a transaction that was waiting for its last resource
      // goes straight from StatusUnknown to StatusCommitted and is at no moment reported as rolled
      // back.
      m_undone.insert(record.key);
      m_last_pending.erase(record.key);
      return Recorded::kDurable;
    }
    case Recorded::kNotWritten:
      m_figures->decision_ended(record.key);
      return Recorded::kNotWritten;
    case Recorded::kInDoubt:
      break;
  }
  {
    ZV_MutexLock lock(m_mutex);
    m_in_doubt.insert(record.key);
  }
  m_figures->decision_unfinished(record.key, count32(participants.size()), Doubt::not_durable);
  return Recorded::kInDoubt;
}

bool ZV_OTS_Vesk_DecisionLogRecorder::record_commit_of(
    const std::string& key, const std::vector<std::string>& participants) {
  ZV_OTS_Vesk_LogRecord record;
  record.type = Type::decision_commit;
  record.key = key;
  record.payload = payload(participants);
  // On failure the sets are left alone: a key waiting in m_last_pending stays there and
  // outcome_of() goes on answering StatusUnknown.
  if (force(record, "decision_durable") != Recorded::kDurable) return false;
  ZV_MutexLock lock(m_mutex);
  m_undone.insert(key);
  m_last_pending.erase(key);
  return true;
}

ZV_OTS_Vesk_DecisionRecorder::Recorded ZV_OTS_Vesk_DecisionLogRecorder::record_last(
    const CosTransactions::otid_t& otid, const std::string& last,
    const std::vector<std::string>& participants) {
  if (m_log->fenced()) return Recorded::kNotWritten;
  ZV_OTS_Vesk_LogRecord record;
  record.type = Type::last_resource;
  record.key = key(otid);
  std::vector<std::string> all;
  all.reserve(participants.size() + 1);
  // The position carries the meaning: the first entry is the last resource and the rest are
  // prepared participants, so this order must hold for whoever reads the record.
  all.push_back(last);
  all.insert(all.end(), participants.begin(), participants.end());
  record.payload = payload(all);
  m_figures->decision_begun(record.key);
  const Recorded recorded = force(record, "last_record_durable");
  if (recorded == Recorded::kNotWritten) {
    m_figures->decision_ended(record.key);
    return recorded;
  }
  // In doubt too: the completion rolls back, and what a restart finds asks
  // the last resource, which agrees; meanwhile nobody is told otherwise.
  {
    ZV_MutexLock lock(m_mutex);
    m_last_pending.insert(record.key);
  }
  if (recorded == Recorded::kInDoubt) {
    m_figures->decision_unfinished(record.key, count32(all.size()), Doubt::not_durable);
  }
  return recorded;
}

void ZV_OTS_Vesk_DecisionLogRecorder::ask_last_later(const CosTransactions::otid_t& otid,
                                                     const std::string& last,
                                                     const std::vector<std::string>& participants) {
  const std::string k = key(otid);
  // One is added for the last resource, which has yet to give its outcome.
  m_figures->decision_unfinished(k, count32(participants.size() + 1), Doubt::unreached);
  if (m_last_deliverer) m_last_deliverer(k, last, participants);
}

// Changes none of the sets and tells the figures nothing; the vote is only put on disk. The
// superior is entry 0, the subordinate's own resource entry 1, and prepared participants follow
// from entry 2.
ZV_OTS_Vesk_DecisionRecorder::Recorded ZV_OTS_Vesk_DecisionLogRecorder::record_prepared(
    const CosTransactions::otid_t& otid, const std::string& superior, const std::string& self,
    const std::vector<std::string>& participants) {
  ZV_OTS_Vesk_LogRecord record;
  record.type = Type::prepared;
  record.key = key(otid);
  std::vector<std::string> all;
  all.reserve(participants.size() + 2);
  all.push_back(superior);
  all.push_back(self);
  all.insert(all.end(), participants.begin(), participants.end());
  record.payload = payload(all);
  return force(record, "vote_durable");
}

ZV_OTS_Vesk_DecisionRecorder::Recorded ZV_OTS_Vesk_DecisionLogRecorder::force(
    const ZV_OTS_Vesk_LogRecord& record, const char* crash_point) {
  // Fenced already: this record never reaches the disk.
  if (m_log->fenced()) return Recorded::kNotWritten;
  try {
    m_log->force(record);
    // Must follow the forced write, so that a process dying here leaves the record on disk for the
    // next start to find.
    ZV_OTS_Vesk_CrashPoint::reach(crash_point);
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

// Only for records whose loss costs repeated work. A decision or a vote has to go through force(),
// whose result the caller can act on.
void ZV_OTS_Vesk_DecisionLogRecorder::append_quietly(const ZV_OTS_Vesk_LogRecord& record) {
  try {
    m_log->append(record);
  } catch (const ZV_OTS_Vesk_DecisionLogError&) {
    // Without it the decision is re-driven after a restart (which the
    // participants answer again), or a cleared heuristic shown again.
  }
}

// Takes a snapshot of the key's state under the lock, then tells the figures and writes without
// it. The outcome is one of three: nothing written when a heuristic is missing from the log, an
// empty decision while heuristics are kept, or else the end.
void ZV_OTS_Vesk_DecisionLogRecorder::record_end_of(const std::string& key) {
  bool kept = false, unwritten = false;
  {
    ZV_MutexLock lock(m_mutex);
    m_undone.erase(key);
    m_last_pending.erase(key);
    const auto it = m_heuristics.find(key);
    kept = it != m_heuristics.end() && !it->second.empty();
    unwritten = m_unwritten.count(key) != 0;
  }
  if (unwritten) {
    // A heuristic of it is not in the log: the decision stays, so that the
    // next start asks its participants again.
    m_figures->decision_unfinished(key, 0, Doubt::not_durable);
    return;
  }
  m_figures->decision_ended(key);
  ZV_OTS_Vesk_LogRecord record;
  record.key = key;
  if (kept) {
    // Every participant has the decision; the heuristics keep the
    // transaction live until they are cleared.
    record.type = Type::decision_commit;
    // Four zero bytes, a count of no participants, which replaces the earlier list so that a
    // restart has nobody left to call.
    record.payload = payload({});
  } else {
    record.type = Type::end;
  }
  append_quietly(record);
}

bool ZV_OTS_Vesk_DecisionLogRecorder::record_heuristic(const CosTransactions::otid_t& otid,
                                                       const std::string& participant,
                                                       const char* name) {
  return record_heuristic_of(key(otid), participant, name);
}

bool ZV_OTS_Vesk_DecisionLogRecorder::record_heuristic_of(const std::string& key,
                                                          const std::string& participant,
                                                          const char* name) {
  // Counted before the write, so a heuristic that cannot be logged still shows as reported.
  m_figures->heuristic_reported();
  ZV_OTS_Vesk_HeuristicRecord h;
  h.participant = participant;
  h.heuristic = name ? name : "";
  h.reported_us = now_us();
  ZV_OTS_Vesk_LogRecord record;
  record.type = Type::heuristic;
  record.key = key;
  record.payload = h.encode();
  // Any failure is treated alike here, even a record refused as too large: the key joins
  // m_unwritten, which holds back the end, and false tells the caller that the heuristic is not
  // kept.
  try {
    m_log->force(record);
  } catch (const ZV_OTS_Vesk_DecisionLogError&) {
    ZV_MutexLock lock(m_mutex);
    m_unwritten.insert(key);
    return false;
  }
  {
    ZV_MutexLock lock(m_mutex);
    // Added only after the forced write succeeded, so each payload held here has a record in the
    // log to be cleared.
    m_heuristics[key].push_back(record.payload);
  }
  m_figures->heuristic_kept(key, h.participant, h.heuristic, h.reported_us);
  return true;
}

void ZV_OTS_Vesk_DecisionLogRecorder::forget_heuristics(const CosTransactions::otid_t& otid) {
  forget_heuristics_of(key(otid));
}

void ZV_OTS_Vesk_DecisionLogRecorder::forget_heuristics_of(const std::string& key) {
  std::vector<std::string> payloads;
  bool live = false;
  {
    ZV_MutexLock lock(m_mutex);
    const auto it = m_heuristics.find(key);
    // With nothing kept there is nothing to clear, so a repeated call writes no second end.
    if (it == m_heuristics.end()) return;
    // The payloads are taken out under the lock, so of two concurrent calls only one writes the
    // clearing records.
    payloads = std::move(it->second);
    m_heuristics.erase(it);
    // Read under the same lock as the removal. If the decision is still open, a later
    // record_end_of() finds no heuristics kept and writes the plain end itself.
    live = m_undone.count(key) != 0 || m_unwritten.count(key) != 0;
  }
  m_figures->heuristics_cleared(key);
  ZV_OTS_Vesk_LogRecord record;
  record.type = Type::heuristic_forgotten;
  record.key = key;
  // One record for each heuristic: two kept payloads and no open decision give two
  // heuristic_forgotten records and then one end.
  for (std::string& p : payloads) {
    record.payload = std::move(p);
    append_quietly(record);
  }
  if (live) return;  // its decision ends the transaction when it is done
  record.type = Type::end;
  // The string was last used for a heuristic's payload, and the end record carries none.
  record.payload.clear();
  append_quietly(record);
}

void ZV_OTS_Vesk_DecisionLogRecorder::record_unreached(const CosTransactions::otid_t& otid,
                                                       std::size_t unreached) {
  // Affects the figures alone; the key stays in m_undone, so participants that ask are still told
  // of the commit.
  m_figures->decision_unfinished(key(otid), count32(unreached), Doubt::unreached);
}

void ZV_OTS_Vesk_DecisionLogRecorder::participants_left(const std::string& key, std::size_t left) {
  m_figures->participants_left(key, count32(left));
}

void ZV_OTS_Vesk_DecisionLogRecorder::subordinate_prepared(const CosTransactions::otid_t& otid) {
  m_figures->subordinate_prepared(key(otid));
}

void ZV_OTS_Vesk_DecisionLogRecorder::subordinate_ended(const CosTransactions::otid_t& otid) {
  m_figures->subordinate_ended(key(otid));
}
