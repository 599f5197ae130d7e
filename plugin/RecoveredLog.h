// ZV_OTS_Vesk_RecoveredLog: what the live records of a decision log say,
// for the service's start and for the operator's tool: the decisions that
// have still to reach participants, the heuristic outcomes nobody has
// cleared, and which transactions only those heuristics keep live.
//
// The rules, by which ZV_OTS_Vesk_DecisionLogRecorder writes:
//   decision_commit      the payload lists the participants still to be
//                        told (ZV_OTS_Vesk_DecisionLogRecorder::payload);
//                        the latest one of a key counts. One with none says
//                        that every participant has its decision and only
//                        heuristics keep the transaction live. The first
//                        one's time is when the decision was made.
//   heuristic            kept (ZV_OTS_Vesk_HeuristicRecord) until a
//                        heuristic_forgotten of the key with the same
//                        payload.
//   last_resource        the decision is the outcome of the last resource
//                        (payload(): its reference, then the prepared
//                        participants'); a decision_commit of the key
//                        after it supersedes it.
//   end                  ends the key: nothing written before it counts.
//   prepared, and any    keep the key live for something else (the tool
//   other type           then writes no end for it).
// A payload that cannot be read is kept as it is: a decision whose list
// cannot be read tells no one (as before: nothing could reach them), a
// heuristic that cannot be read is still shown, as unreadable.
//
// A plain value, built once; no shared state.
#ifndef ZV_PLUGIN_RECOVERED_LOG_H
#define ZV_PLUGIN_RECOVERED_LOG_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "log/DecisionLog.h"
#include "plugin/HeuristicRecord.h"

class ZV_OTS_Vesk_RecoveredLog {
 public:
  struct Decision {
    std::string key;
    std::vector<std::string> participants;  // still to be told
    std::int64_t decided_us = 0;            // its first decision record's time
  };
  // A decision that waits for the outcome of its last resource.
  struct LastDecision {
    std::string key;
    std::string last;                       // the last resource's reference
    std::vector<std::string> participants;  // the prepared ones, to be told that outcome
    std::int64_t recorded_us = 0;
  };
  struct Heuristic {
    std::string key;
    std::string payload;                    // as written (what a forgotten record repeats)
    bool readable = false;
    ZV_OTS_Vesk_HeuristicRecord record;     // when readable; else heuristic "unreadable"
    std::int64_t written_us = 0;
  };

  // Reads `records` in log order: every record of a folder
  // (ZV_OTS_Vesk_FileDecisionLog::read_all) or the live ones open() hands
  // back.
  static ZV_OTS_Vesk_RecoveredLog read(const std::vector<ZV_OTS_Vesk_LogRecord>& records);

  // The decisions to re-drive, in the order of their keys' first live
  // record: those with participants still to tell, and those with none
  // that no heuristic keeps (the re-driver ends them at once).
  const std::vector<Decision>& decisions() const { return m_decisions; }
  // The decisions that wait for their last resource's outcome, in the
  // order of their keys' first live record.
  const std::vector<LastDecision>& last_decisions() const { return m_last_decisions; }
  // The heuristics not cleared, in log order.
  const std::vector<Heuristic>& heuristics() const { return m_heuristics; }
  // How many keys have records without an end.
  std::size_t live_count() const { return m_keys.size(); }

  // Whether `key` has records without an end.
  bool live(const std::string& key) const { return m_keys.count(key) != 0; }
  // The heuristics of `key` not cleared, in log order.
  std::vector<Heuristic> heuristics_of(const std::string& key) const;
  // Whether nothing but its heuristics keeps `key` live: no decision with
  // participants left, no record of another kind.
  bool only_heuristics(const std::string& key) const;

 private:
  struct KeyState {
    bool to_tell = false;  // the latest decision lists participants
    bool other = false;    // a record of another kind
  };
  std::vector<Decision> m_decisions;
  std::vector<LastDecision> m_last_decisions;
  std::vector<Heuristic> m_heuristics;
  std::map<std::string, KeyState> m_keys;
};

#endif
