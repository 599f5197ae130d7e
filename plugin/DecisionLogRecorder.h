// ZV_OTS_Vesk_DecisionLogRecorder: the decisions of one ORB's coordinator,
// kept in its decision log (ZV_OTS_Vesk_DecisionLog).
//
// A decision is one forced decision_commit record whose key is the otid
// (key()) and whose payload lists the prepared participants' references
// (payload()); its end is one appended end record. A log that is fenced
// writes nothing more: a decision asked for then is not written (the
// transaction rolls back), one whose forced write fails half-way is in
// doubt (it may be found at the next start). A test may make the process
// die once a decision is durable (crash point "decision_durable",
// log/CrashPoint.h).
//
// A subordinate's vote is one forced prepared record with the same key,
// whose payload is payload() of the superior's recovery coordinator, the
// subordinate's own resource and then its prepared participants; it ends
// with the same end record (crash point "vote_durable" once it is on disk).
//
// It also knows which transactions have a decision without an end yet (the
// log's at start and those decided since), so that a participant asking
// about one learns that it committed, and which have a decision in doubt
// (its forced write failed: only the next start, reading the log, knows
// whether it is there), so that a participant asking about one learns that
// the outcome is not known yet instead of a presumed rollback.
//
// Thread-safe. m_mutex is innermost and never held across a write.
#ifndef ZV_PLUGIN_DECISION_LOG_RECORDER_H
#define ZV_PLUGIN_DECISION_LOG_RECORDER_H

#include <memory>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/ZV_Mutex.h"

#include "log/DecisionLog.h"
#include "service/DecisionRecorder.h"

class ZV_OTS_Vesk_DecisionLogRecorder final : public ZV_OTS_Vesk_DecisionRecorder {
 public:
  // Keeps `log` (opened already) for its whole life.
  explicit ZV_OTS_Vesk_DecisionLogRecorder(std::unique_ptr<ZV_OTS_Vesk_DecisionLog> log);

  // A decision whose forced write fails is in doubt: outcome_of() says
  // StatusUnknown for it from then on. Takes m_mutex (not across the write).
  Recorded record_commit(const CosTransactions::otid_t& otid,
                         const std::vector<std::string>& participants) override;
  Recorded record_prepared(const CosTransactions::otid_t& otid, const std::string& superior,
                           const std::string& self,
                           const std::vector<std::string>& participants) override;
  void redrive(const CosTransactions::otid_t& otid) override ZV_EXCLUDES(m_mutex);
  void record_end(const CosTransactions::otid_t& otid) override;
  // The same for the transaction of the log's key `key`.
  void record_end_of(const std::string& key);

  bool fenced() const { return m_log->fenced(); }
  // Where redrive() hands a decision (its key and participants); set once,
  // before any transaction. Without it redrive() leaves the decision to
  // the next start.
  using Redrive = std::function<void(const std::string& key, std::vector<std::string> participants)>;
  void set_redrive(Redrive redrive) ZV_EXCLUDES(m_mutex);
  // Counts the decision of `key` (found in the log at start) as not ended.
  void add_undone(const std::string& key) ZV_EXCLUDES(m_mutex);
  // Whether the transaction of `key` has a decision to commit that is not
  // ended yet.
  bool decided(const std::string& key) ZV_EXCLUDES(m_mutex);
  // What a participant of the transaction of `key` is to be told about
  // it: StatusCommitted when decided(), StatusUnknown when its decision is
  // in doubt in this run, else StatusRolledBack (presumed abort: nothing
  // was decided, or the decision has ended).
  CosTransactions::Status outcome_of(const std::string& key) ZV_EXCLUDES(m_mutex);

  // The log's key of `otid`: its formatID and bqual_length (4 bytes each,
  // big-endian), then the tid's bytes.
  static std::string key(const CosTransactions::otid_t& otid);
  // The payload of a decision: the number of participants, then each one's
  // length and bytes (4-byte big-endian counts). participants() reads it
  // back; a payload that is not one gives an empty list.
  static std::string payload(const std::vector<std::string>& participants);
  static std::vector<std::string> participants(const std::string& payload);

 private:
  // Forces `record`; once it is durable, a test may make the process die
  // at `crash_point`.
  Recorded force(const ZV_OTS_Vesk_LogRecord& record, const char* crash_point);

  const std::unique_ptr<ZV_OTS_Vesk_DecisionLog> m_log;
  ZV_Mutex m_mutex;
  // Keys decided and not ended, with their participants (none for those
  // found in the log at start, which the re-driver has).
  std::map<std::string, std::vector<std::string>> m_undone ZV_GUARDED_BY(m_mutex);
  Redrive m_redrive ZV_GUARDED_BY(m_mutex);
  // Keys whose forced write failed in this run; kept until the process
  // ends (the log is fenced then, so only the few decisions under way when
  // it fenced get here).
  std::set<std::string> m_in_doubt ZV_GUARDED_BY(m_mutex);
};

#endif
