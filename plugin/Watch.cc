/*
 * Answers questions about an ORB's service by copying its entry out of the directory and passing
 * the question to the watch in that copy. Without a watch the optional results are empty, while
 * http_address() reads only the entry's strings.
 */
#include "plugin/Watch.h"

#include "plugin/WatchDirectory.h"

namespace ZV_OTS_Vesk_Watch {

std::optional<Snapshot> snapshot(CORBA::ORB_ptr orb, std::size_t max_live) {
  // The copy keeps the watch alive while it is read, even if the service
  // shuts down meanwhile.
  const ZV_OTS_Vesk_WatchDirectory::Entry e = ZV_OTS_Vesk_WatchDirectory::instance().find(orb);
  if (!e.watch) return std::nullopt;
  return e.watch->snapshot(max_live);
}

std::optional<Metrics> metrics(CORBA::ORB_ptr orb) {
  const ZV_OTS_Vesk_WatchDirectory::Entry e = ZV_OTS_Vesk_WatchDirectory::instance().find(orb);
  if (!e.watch) return std::nullopt;
  return e.watch->metrics();
}

std::optional<Lookup> find(CORBA::ORB_ptr orb, const std::string& otid) {
  const ZV_OTS_Vesk_WatchDirectory::Entry e = ZV_OTS_Vesk_WatchDirectory::instance().find(orb);
  if (!e.watch) return std::nullopt;
  return e.watch->find(otid);
}

std::string http_address(CORBA::ORB_ptr orb, std::string* error) {
  const ZV_OTS_Vesk_WatchDirectory::Entry e = ZV_OTS_Vesk_WatchDirectory::instance().find(orb);
  // Written whenever given, even if an address is returned, so old text does not survive.
  if (error) *error = e.http_error;
  return e.http_address;
}

}  // namespace ZV_OTS_Vesk_Watch
