// ZV_OTS_Vesk_WatchDirectory: the process's list of running services, by
// application ORB, with each one's watch and HTTP endpoint address, so that
// the functions of plugin/Watch.h find the service of an ORB.
//
// Thread-safe; its lock is innermost and held only while the list is read
// or changed.
#ifndef ZV_PLUGIN_WATCH_DIRECTORY_H
#define ZV_PLUGIN_WATCH_DIRECTORY_H

#include <omniORB4/CORBA.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZV_Mutex.h"
#include "watch/TransactionWatch.h"

class ZV_OTS_Vesk_WatchDirectory {
 public:
  struct Entry {
    std::shared_ptr<const ZV_OTS_Vesk_TransactionWatch> watch;
    std::string http_address;  // "" if none
    std::string http_error;    // why a configured endpoint does not serve
  };

  // The one directory of the process (never destroyed).
  static ZV_OTS_Vesk_WatchDirectory& instance();

  // Enters (or replaces) the service of `orb`; the key is only compared.
  void enter(const void* orb, Entry entry) ZV_EXCLUDES(m_mutex);
  // Takes the service of `orb` out, if there.
  void remove(const void* orb) ZV_EXCLUDES(m_mutex);
  // A copy of the entry of `orb`, or an entry with a null watch.
  Entry find(const void* orb) ZV_EXCLUDES(m_mutex);

 private:
  ZV_Mutex m_mutex;  // innermost; guards m_entries
  std::vector<std::pair<const void*, Entry>> m_entries ZV_GUARDED_BY(m_mutex);
};

#endif
