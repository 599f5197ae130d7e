#include "plugin/RecoveredLog.h"

#include <algorithm>
#include <utility>

#include "plugin/DecisionLogRecorder.h"

namespace {

using Type = ZV_OTS_Vesk_LogRecord::Type;

// What the records of one key say so far.
struct Reading {
  std::size_t first = 0;  // index of its first live record
  bool decided = false;
  std::int64_t decided_us = 0;
  std::vector<std::string> participants;
  bool last = false;  // a last_resource record, not superseded
  std::int64_t last_us = 0;
  std::vector<std::string> last_fields;  // its reference, then the participants
  bool other = false;
  // Heuristics not cleared, each with the index of its record.
  std::vector<std::pair<std::size_t, const ZV_OTS_Vesk_LogRecord*>> heuristics;
};

}  // namespace

ZV_OTS_Vesk_RecoveredLog ZV_OTS_Vesk_RecoveredLog::read(
    const std::vector<ZV_OTS_Vesk_LogRecord>& records) {
  std::map<std::string, Reading> keys;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ZV_OTS_Vesk_LogRecord& r = records[i];
    if (r.type == Type::end) {
      keys.erase(r.key);
      continue;
    }
    auto [it, fresh] = keys.try_emplace(r.key);
    Reading& k = it->second;
    if (fresh) k.first = i;
    switch (r.type) {
      case Type::decision_commit:
        if (!k.decided) k.decided_us = r.written_us;
        k.decided = true;
        k.participants = ZV_OTS_Vesk_DecisionLogRecorder::participants(r.payload);
        k.last = false;  // its outcome was known: the decision says it
        break;
      case Type::last_resource:
        if (k.decided) break;  // written before it; never the case for this service
        k.last_fields = ZV_OTS_Vesk_DecisionLogRecorder::participants(r.payload);
        // One that cannot be read names no resource to ask: kept live, as
        // a record of another kind, for an operator to see.
        k.last = !k.last_fields.empty();
        if (!k.last) k.other = true;
        k.last_us = r.written_us;
        break;
      case Type::heuristic:
        k.heuristics.emplace_back(i, &r);
        break;
      case Type::heuristic_forgotten: {
        const auto h = std::find_if(k.heuristics.begin(), k.heuristics.end(),
                                    [&](const auto& e) { return e.second->payload == r.payload; });
        if (h != k.heuristics.end()) k.heuristics.erase(h);
        break;
      }
      default:
        k.other = true;
        break;
    }
  }

  ZV_OTS_Vesk_RecoveredLog out;
  std::vector<std::pair<std::size_t, Decision>> decisions;
  std::vector<std::pair<std::size_t, LastDecision>> lasts;
  std::vector<std::pair<std::size_t, Heuristic>> heuristics;
  for (auto& [key, k] : keys) {
    out.m_keys[key] = KeyState{!k.participants.empty() || k.last, k.other};
    if (k.last) {
      LastDecision d;
      d.key = key;
      d.last = std::move(k.last_fields[0]);
      d.participants.assign(std::make_move_iterator(k.last_fields.begin() + 1),
                            std::make_move_iterator(k.last_fields.end()));
      d.recorded_us = k.last_us;
      lasts.emplace_back(k.first, std::move(d));
    }
    // A decision with nobody left to tell is finished by the re-driver at
    // once (its end written), unless heuristics keep it.
    if (k.decided && (!k.participants.empty() || k.heuristics.empty())) {
      decisions.emplace_back(k.first, Decision{key, std::move(k.participants), k.decided_us});
    }
    for (const auto& [index, record] : k.heuristics) {
      Heuristic h;
      h.key = key;
      h.payload = record->payload;
      h.written_us = record->written_us;
      if (auto decoded = ZV_OTS_Vesk_HeuristicRecord::decode(record->payload)) {
        h.readable = true;
        h.record = std::move(*decoded);
      } else {
        h.record.heuristic = "unreadable";
        h.record.reported_us = record->written_us;
      }
      heuristics.emplace_back(index, std::move(h));
    }
  }
  auto by_index = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(decisions.begin(), decisions.end(), by_index);
  std::sort(heuristics.begin(), heuristics.end(), by_index);
  std::sort(lasts.begin(), lasts.end(), by_index);
  for (auto& [i, d] : decisions) out.m_decisions.push_back(std::move(d));
  for (auto& [i, d] : lasts) out.m_last_decisions.push_back(std::move(d));
  for (auto& [i, h] : heuristics) out.m_heuristics.push_back(std::move(h));
  return out;
}

std::vector<ZV_OTS_Vesk_RecoveredLog::Heuristic> ZV_OTS_Vesk_RecoveredLog::heuristics_of(
    const std::string& key) const {
  std::vector<Heuristic> out;
  for (const Heuristic& h : m_heuristics) {
    if (h.key == key) out.push_back(h);
  }
  return out;
}

bool ZV_OTS_Vesk_RecoveredLog::only_heuristics(const std::string& key) const {
  const auto it = m_keys.find(key);
  return it != m_keys.end() && !it->second.to_tell && !it->second.other;
}
