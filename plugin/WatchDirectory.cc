/*
 * Keeps a mutex-guarded list of pairs, keyed by ORB address and searched linearly.
 */
#include "plugin/WatchDirectory.h"

#include <algorithm>


ZV_OTS_Vesk_WatchDirectory& ZV_OTS_Vesk_WatchDirectory::instance() {
  // Allocated once and not deleted, so calls during process exit still find a live object.
  static auto* directory = new ZV_OTS_Vesk_WatchDirectory();
  return *directory;
}

void ZV_OTS_Vesk_WatchDirectory::enter(const void* orb, Entry entry) {
  ZV_MutexLock lock(m_mutex);
  // Replacing in place keeps at most one entry per ORB.
  for (auto& [key, e] : m_entries) {
    if (key == orb) {
      e = std::move(entry);
      return;
    }
  }
  m_entries.emplace_back(orb, std::move(entry));
}

void ZV_OTS_Vesk_WatchDirectory::remove(const void* orb) {
  ZV_MutexLock lock(m_mutex);
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                 [&](const auto& e) { return e.first == orb; }),
                  m_entries.end());
}

ZV_OTS_Vesk_WatchDirectory::Entry ZV_OTS_Vesk_WatchDirectory::find(const void* orb) {
  ZV_MutexLock lock(m_mutex);
  for (const auto& [key, e] : m_entries) {
    // Copied under the lock, so the caller's shared_ptr keeps the watch alive after a remove.
    if (key == orb) return e;
  }
  return Entry{};
}
