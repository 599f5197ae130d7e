/*
 * Keeps the process's plug-ins in a vector guarded by one mutex, with at most one entry per name.
 * Registering stores a duplicate, and snapshot() hands out further duplicates, so a caller can go
 * on using a plug-in after the lock is gone, even if its entry is dropped meanwhile. Displaced and
 * dropped references are released outside the lock.
 */
#include "platform/orb/PlugIn.h"

#include <algorithm>
#include <cstring>

namespace ZV_PlugIn {

void PlugInManager::register_plugin(PlugIn_ptr plugin) {
  if (CORBA::is_nil(plugin)) return;
  CORBA::String_var name = plugin->plugin_name();
  PlugIn_var keep = PlugIn::_duplicate(plugin);
  // Declared outside the locked block, so that the displaced plug-in is released only after the
  // mutex is free.
  PlugIn_var replaced;
  {
    ZV_MutexLock lock(m_mutex);
    for (Entry& e : m_entries) {
      if (e.name == name.in()) {
        // The entry keeps its place: registering A, B, then A again leaves the order A, B.
        replaced = e.plugin._retn();
        e.plugin = keep._retn();
        return;
      }
    }
    m_entries.push_back(Entry{name.in(), keep._retn()});
  }
}

void PlugInManager::unregister_plugin(const char* name) {
  if (!name) return;
  PlugIn_var dropped;  // released after the lock
  ZV_MutexLock lock(m_mutex);
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [name](const Entry& e) { return e.name == name; });
  if (it == m_entries.end()) return;
  dropped = it->plugin._retn();
  m_entries.erase(it);
}

bool PlugInManager::is_registered(const char* name) {
  ZV_MutexLock lock(m_mutex);
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [name](const Entry& e) { return e.name == name; });
}

std::vector<PlugIn_var> PlugInManager::snapshot() {
  std::vector<PlugIn_var> out;
  ZV_MutexLock lock(m_mutex);
  out.reserve(m_entries.size());
  for (Entry& e : m_entries) out.emplace_back(PlugIn::_duplicate(e.plugin.in()));
  return out;
}

PlugInManager_ptr plugin_manager() {
  // Never destroyed: plug-ins unregister from static destructors that may
  // run after this library's own.
  static PlugInManager* const manager = new PlugInManager();
  return PlugInManager::_duplicate(manager);
}

}  // namespace ZV_PlugIn
