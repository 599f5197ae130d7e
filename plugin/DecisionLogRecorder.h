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
// log/CrashPoint.h), and at the completion's points that crash_point()
// passes on.
//
// A decision that did not reach every participant is handed, with those
// participants, to the deliverer that the per-ORB state set (its
// re-driver), which notes the end once they have it; without one it stays
// without an end until the next start.
//
// It also knows which transactions have a decision without an end yet (the
// log's at start and those decided since), so that a participant asking
// about one learns that it committed.
//
// Thread-safe. m_mutex is innermost and never held across a write.
#ifndef ZV_PLUGIN_DECISION_LOG_RECORDER_H
#define ZV_PLUGIN_DECISION_LOG_RECORDER_H

#include <functional>
#include <memory>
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

  Recorded record_commit(const CosTransactions::otid_t& otid,
                         const std::vector<std::string>& participants) override;
  void record_end(const CosTransactions::otid_t& otid) override;
  void deliver_later(const CosTransactions::otid_t& otid,
                     const std::vector<std::string>& participants) override;
  // Dies here when the test's environment names `name` (log/CrashPoint.h).
  void crash_point(const char* name) override;
  // Who goes on sending a decision to the participants it did not reach:
  // called with the decision's key and those participants' references.
  // Set once, before the first record_commit(); not owned beyond the copy.
  using Deliverer = std::function<void(const std::string& key, std::vector<std::string>)>;
  void set_deliverer(Deliverer deliverer) { m_deliverer = std::move(deliverer); }
  // The same for the transaction of the log's key `key`.
  void record_end_of(const std::string& key);

  bool fenced() const { return m_log->fenced(); }
  // Counts the decision of `key` (found in the log at start) as not ended.
  void add_undone(const std::string& key) ZV_EXCLUDES(m_mutex);
  // Whether the transaction of `key` has a decision to commit that is not
  // ended yet.
  bool decided(const std::string& key) ZV_EXCLUDES(m_mutex);

  // The log's key of `otid`: its formatID and bqual_length (4 bytes each,
  // big-endian), then the tid's bytes.
  static std::string key(const CosTransactions::otid_t& otid);
  // The payload of a decision: the number of participants, then each one's
  // length and bytes (4-byte big-endian counts). participants() reads it
  // back; a payload that is not one gives an empty list.
  static std::string payload(const std::vector<std::string>& participants);
  static std::vector<std::string> participants(const std::string& payload);

 private:
  const std::unique_ptr<ZV_OTS_Vesk_DecisionLog> m_log;
  Deliverer m_deliverer;  // set before use, read only afterwards: no lock
  ZV_Mutex m_mutex;
  std::set<std::string> m_undone ZV_GUARDED_BY(m_mutex);  // keys decided, not ended
};

#endif
