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
// platform/base/CrashPoint.h), and at the completion's points that
// crash_point() passes on.
//
// A decision that did not reach every participant is handed, with those
// participants, to the deliverer that the per-ORB state set (its
// re-driver), which notes the end once they have it; without one it stays
// without an end until the next start.
//
// A decision that is the outcome of the transaction's last resource (one
// that cannot prepare) is one forced last_resource record with the same
// key, whose payload is payload() of the last resource's reference and
// then the prepared participants'. It waits until the last resource's
// outcome is known: committed writes an ordinary decision (record_commit,
// which supersedes it), rolled back the end. Until then outcome_of() says
// StatusUnknown for it, so that no participant that asks is told of a
// presumed rollback. One whose outcome the completion could not learn is
// handed to the last deliverer (the re-driver, which asks the last
// resource); without one it waits for the next start.
//
// A subordinate's vote is one forced prepared record with the same key,
// whose payload is payload() of the superior's recovery coordinator, the
// subordinate's own resource and then its prepared participants; it ends
// with the same end record (crash point "vote_durable" once it is on disk).
//
// Heuristics. A heuristic outcome a participant reports in a second phase
// is one forced heuristic record (ZV_OTS_Vesk_HeuristicRecord) before the
// participant is told to forget it. While a transaction has heuristics
// kept, its end is not written: once every participant has its decision a
// decision_commit record with no participant left is appended instead, so
// that the next start re-drives nothing but still shows the heuristics
// (ZV_OTS_Vesk_RecoveredLog reads the log by these rules). The heuristics
// are cleared by heuristic_forgotten records, each repeating the payload
// it clears, then the end: written by forget_heuristics (an imported
// transaction's superior forgot) or by the operator's tool (ots-vesk-log
// forget-heuristic, offline). Until then the transaction stays live in the
// log, and so does every segment from the one that holds it (see
// log/FileDecisionLog.h). A heuristic that cannot be written (fenced log)
// is not forgotten by its participant, and its transaction's end is not
// written either: the decision is re-driven at the next start and the
// participant reports the heuristic again.
//
// It also knows which transactions have a decision without an end yet (the
// log's at start and those decided since), so that a participant asking
// about one learns that it committed, and which have a decision in doubt
// (its forced write failed: only the next start, reading the log, knows
// whether it is there), so that a participant asking about one learns that
// the outcome is not known yet instead of a presumed rollback.
//
// The watch. Everything above is also told to its figures
// (ZV_OTS_Vesk_TwoPhaseFigures, shared: the watch's readers may keep them
// past the recorder), which read the log's own figures through a reader
// attached here and detached by the destructor before the log goes.
//
// Thread-safe. m_mutex is innermost (it may be taken under a transaction's
// lock) and never held across a write or while the figures are told.
#ifndef ZV_PLUGIN_DECISION_LOG_RECORDER_H
#define ZV_PLUGIN_DECISION_LOG_RECORDER_H

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/ZV_Mutex.h"

#include "log/DecisionLog.h"
#include "service/DecisionRecorder.h"
#include "watch/TwoPhaseFigures.h"

class ZV_OTS_Vesk_RecoveredLog;

class ZV_OTS_Vesk_DecisionLogRecorder final : public ZV_OTS_Vesk_DecisionRecorder {
 public:
  // Keeps `log` (opened already) for its whole life, and makes the figures,
  // whose recovery clock starts now.
  explicit ZV_OTS_Vesk_DecisionLogRecorder(std::unique_ptr<ZV_OTS_Vesk_DecisionLog> log);
  // Detaches the log from the figures (they keep its last figures), then
  // closes it. No other operation may run or come later.
  ~ZV_OTS_Vesk_DecisionLogRecorder();
  ZV_OTS_Vesk_DecisionLogRecorder(const ZV_OTS_Vesk_DecisionLogRecorder&) = delete;
  ZV_OTS_Vesk_DecisionLogRecorder& operator=(const ZV_OTS_Vesk_DecisionLogRecorder&) = delete;

  // ZV_OTS_Vesk_DecisionRecorder. Each takes m_mutex briefly (not across
  // the write). A decision whose forced write fails is in doubt:
  // outcome_of() says StatusUnknown for it from then on.
  Recorded record_commit(const CosTransactions::otid_t& otid,
                         const std::vector<std::string>& participants) override
      ZV_EXCLUDES(m_mutex);
  Recorded record_prepared(const CosTransactions::otid_t& otid, const std::string& superior,
                           const std::string& self,
                           const std::vector<std::string>& participants) override;
  void deliver_later(const CosTransactions::otid_t& otid,
                     const std::vector<std::string>& participants) override;
  // Dies here when the test's environment names `name`
  // (platform/base/CrashPoint.h).
  void crash_point(const char* name) override;
  void record_end(const CosTransactions::otid_t& otid) override ZV_EXCLUDES(m_mutex);
  bool record_heuristic(const CosTransactions::otid_t& otid, const std::string& participant,
                        const char* name) override ZV_EXCLUDES(m_mutex);
  void forget_heuristics(const CosTransactions::otid_t& otid) override ZV_EXCLUDES(m_mutex);
  void record_unreached(const CosTransactions::otid_t& otid, std::size_t unreached) override;
  // Each takes m_mutex briefly (not across the write).
  Recorded record_last(const CosTransactions::otid_t& otid, const std::string& last,
                       const std::vector<std::string>& participants) override
      ZV_EXCLUDES(m_mutex);
  void ask_last_later(const CosTransactions::otid_t& otid, const std::string& last,
                      const std::vector<std::string>& participants) override;
  void subordinate_prepared(const CosTransactions::otid_t& otid) override;
  void subordinate_ended(const CosTransactions::otid_t& otid) override;

  // The same for the transaction of the log's key `key`. record_end_of
  // appends the end, or, while heuristics of it are kept, a decision with
  // no participant left; nothing when a heuristic of it could not be
  // written.
  void record_end_of(const std::string& key) ZV_EXCLUDES(m_mutex);
  bool record_heuristic_of(const std::string& key, const std::string& participant,
                           const char* name) ZV_EXCLUDES(m_mutex);
  void forget_heuristics_of(const std::string& key) ZV_EXCLUDES(m_mutex);
  // The last resource of the decision of `key` (a last_resource record)
  // said that it committed: the decision to commit with `participants` is
  // recorded (forced) as record_commit does; whether it is durable.
  bool record_commit_of(const std::string& key, const std::vector<std::string>& participants)
      ZV_EXCLUDES(m_mutex);
  // The decision of `key`, being re-driven, has `left` participants still
  // to answer.
  void participants_left(const std::string& key, std::size_t left);

  // What the log held at start (`found`, read from the records open()
  // handed back): its decisions to re-drive count as not ended and in
  // doubt, its heuristics as kept. Call once, before the others.
  void recovered(const ZV_OTS_Vesk_RecoveredLog& found) ZV_EXCLUDES(m_mutex);

  bool fenced() const { return m_log->fenced(); }
  // Who goes on sending a decision to the participants it did not reach:
  // called with the decision's key and those participants' references.
  // Set once, before the first record_commit(); not owned beyond the copy.
  using Deliverer = std::function<void(const std::string& key, std::vector<std::string>)>;
  void set_deliverer(Deliverer deliverer) { m_deliverer = std::move(deliverer); }
  // Who goes on asking a last resource for its outcome: called with the
  // decision's key, the last resource's reference and the prepared
  // participants'. Set once, before the first record_last().
  using LastDeliverer =
      std::function<void(const std::string& key, std::string last, std::vector<std::string>)>;
  void set_last_deliverer(LastDeliverer deliverer) { m_last_deliverer = std::move(deliverer); }
  // Counts the decision of `key` (found in the log at start) as not ended.
  void add_undone(const std::string& key) ZV_EXCLUDES(m_mutex);
  // Whether the transaction of `key` has a decision to commit that is not
  // ended yet.
  bool decided(const std::string& key) ZV_EXCLUDES(m_mutex);
  // What a participant of the transaction of `key` is to be told about
  // it: StatusCommitted when decided(), StatusUnknown when its decision is
  // in doubt in this run or waits for its last resource's outcome, else
  // StatusRolledBack (presumed abort: nothing was decided, or the decision
  // has ended).
  CosTransactions::Status outcome_of(const std::string& key) ZV_EXCLUDES(m_mutex);
  // The figures the watch shows (shared with it).
  std::shared_ptr<ZV_OTS_Vesk_TwoPhaseFigures> figures() const { return m_figures; }

  // The log's key of `otid`: its formatID and bqual_length (4 bytes each,
  // big-endian), then the tid's bytes.
  static std::string key(const CosTransactions::otid_t& otid);
  // The otid text (ZV_OTS_OTID::to_string) of a key made by key(), or ""
  // when `key` is too short to be one.
  static std::string otid_text(const std::string& key);
  // The payload of a decision: the number of participants, then each one's
  // length and bytes (4-byte big-endian counts). participants() reads it
  // back; a payload that is not one gives an empty list.
  static std::string payload(const std::vector<std::string>& participants);
  static std::vector<std::string> participants(const std::string& payload);

 private:
  // Forces `record`; once it is durable, a test may make the process die
  // at `crash_point`.
  Recorded force(const ZV_OTS_Vesk_LogRecord& record, const char* crash_point);
  // Appends `record`, dropping a failure (the log is fenced: what is lost
  // is redone or shown again at the next start).
  void append_quietly(const ZV_OTS_Vesk_LogRecord& record);

  const std::unique_ptr<ZV_OTS_Vesk_DecisionLog> m_log;
  const std::shared_ptr<ZV_OTS_Vesk_TwoPhaseFigures> m_figures;
  Deliverer m_deliverer;  // set before use, read only afterwards: no lock
  LastDeliverer m_last_deliverer;  // the same
  ZV_Mutex m_mutex;  // innermost
  std::set<std::string> m_undone ZV_GUARDED_BY(m_mutex);  // keys decided, not ended
  // Keys whose forced write failed in this run; kept until the process
  // ends (the log is fenced then, so only the few decisions under way when
  // it fenced get here).
  std::set<std::string> m_in_doubt ZV_GUARDED_BY(m_mutex);
  // Keys whose decision is their last resource's outcome, not known yet
  // (the log's at start and those recorded since).
  std::set<std::string> m_last_pending ZV_GUARDED_BY(m_mutex);
  // The payloads of the heuristics kept, per key.
  std::unordered_map<std::string, std::vector<std::string>> m_heuristics ZV_GUARDED_BY(m_mutex);
  // Keys with a heuristic that could not be written: no end for them.
  std::set<std::string> m_unwritten ZV_GUARDED_BY(m_mutex);
};

#endif
