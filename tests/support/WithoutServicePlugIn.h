// ZV_Test::WithoutServicePlugIn: the service's plug-in kept out of the
// plug-in manager for the life of the object, so that a test can make an
// ORB without it (and build an ORB's per-ORB state itself). Main thread of
// a test that has the plug-in linked in.
#ifndef ZV_TESTS_SUPPORT_WITHOUT_SERVICE_PLUG_IN_H
#define ZV_TESTS_SUPPORT_WITHOUT_SERVICE_PLUG_IN_H

#include "platform/orb/PlugIn.h"

namespace ZV_Test {

class WithoutServicePlugIn {
 public:
  // Unregisters the plug-in named "ots_vesk", keeping it.
  WithoutServicePlugIn();
  // Registers it again.
  ~WithoutServicePlugIn();
  WithoutServicePlugIn(const WithoutServicePlugIn&) = delete;
  WithoutServicePlugIn& operator=(const WithoutServicePlugIn&) = delete;

 private:
  ZV_PlugIn::PlugIn_var m_plugin;
};

}  // namespace ZV_Test

#endif
