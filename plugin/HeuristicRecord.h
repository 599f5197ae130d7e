// ZV_OTS_Vesk_HeuristicRecord: the payload of a `heuristic` record of the
// decision log (log/DecisionLog.h): who reported which heuristic outcome,
// and when. The `heuristic_forgotten` record that clears one carries the
// same payload, byte for byte.
//
// Encoded as: the participant's length (4 bytes, big-endian) and bytes,
// one byte for the heuristic (1 HeuristicCommit, 2 HeuristicRollback,
// 3 HeuristicMixed, 4 HeuristicHazard), and the time (8 bytes, big-endian,
// microseconds since the Unix epoch). decode() takes only exactly that, so
// that a damaged or forged payload is never shown as something it is not.
//
// A plain value; no shared state.
#ifndef ZV_PLUGIN_HEURISTIC_RECORD_H
#define ZV_PLUGIN_HEURISTIC_RECORD_H

#include <cstdint>
#include <optional>
#include <string>

struct ZV_OTS_Vesk_HeuristicRecord {
  std::string participant;  // the reference text of who reported it
  std::string heuristic;    // "HeuristicCommit", "HeuristicRollback", "HeuristicMixed", "HeuristicHazard"
  std::int64_t reported_us = 0;

  // The payload; a heuristic name not among the four is written as
  // "HeuristicHazard" (an outcome nobody can name).
  std::string encode() const;
  // The record a payload holds, or nothing when it is not one.
  static std::optional<ZV_OTS_Vesk_HeuristicRecord> decode(const std::string& payload);
};

#endif
