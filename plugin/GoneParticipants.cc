#include "plugin/GoneParticipants.h"

bool ZV_OTS_Vesk_GoneParticipants::gone_for_good(const std::string& key,
                                                 const std::string& participant) {
  const Clock::time_point now = Clock::now();
  ZV_MutexLock lock(m_mutex);
  // The first such answer's time stays; a later one only looks at it.
  const auto at = m_first.emplace(std::make_pair(key, participant), now).first;
  if (now - at->second < m_grace) return false;
  m_first.erase(at);
  return true;
}

void ZV_OTS_Vesk_GoneParticipants::reached(const std::string& key, const std::string& participant) {
  ZV_MutexLock lock(m_mutex);
  m_first.erase(std::make_pair(key, participant));
}
