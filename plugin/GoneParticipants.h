// ZV_OTS_Vesk_GoneParticipants: when a recorded participant that answers
// OBJECT_NOT_EXIST may be taken for one that has its outcome and went.
//
// A prepared participant deactivates only once it has its outcome, so
// OBJECT_NOT_EXIST usually means it is done. But a participant whose
// process has just started again (this one included) answers the same
// until the application has made the adapters its objects live in: taken
// at its word, the decision would end, and a participant that asks later
// would be told of a rollback. So a participant counts as gone only once
// it has said so for `grace` since the first time, and is told again
// meanwhile.
//
// Thread-safe (m_mutex, innermost: nothing is called under it). Keeps one
// entry per participant that is answering so, dropped once it counts as
// gone or is reached.
#ifndef ZV_PLUGIN_GONE_PARTICIPANTS_H
#define ZV_PLUGIN_GONE_PARTICIPANTS_H

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "platform/base/ZV_Mutex.h"

class ZV_OTS_Vesk_GoneParticipants {
 public:
  explicit ZV_OTS_Vesk_GoneParticipants(std::chrono::milliseconds grace) : m_grace(grace) {}

  // `participant` of the record `key` answered OBJECT_NOT_EXIST now:
  // whether it has done so for the grace period (then it is forgotten
  // here and counts as gone).
  bool gone_for_good(const std::string& key, const std::string& participant) ZV_EXCLUDES(m_mutex);
  // `participant` of `key` answered otherwise: forgotten here.
  void reached(const std::string& key, const std::string& participant) ZV_EXCLUDES(m_mutex);

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds m_grace;
  ZV_Mutex m_mutex;  // innermost
  std::map<std::pair<std::string, std::string>, Clock::time_point> m_first ZV_GUARDED_BY(m_mutex);
};

#endif
