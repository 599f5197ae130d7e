// ZV_CORBA::ORBExtension: what a layer above the ORB adds to omniORB and to
// every logical ORB, without the ORB layer knowing that layer.
//
// An extension registers itself once, from its library's static
// initialisation (before any ORB is made), and lives as long as the
// process. The ORB calls every extension in the order they were added, and
// in the reverse order when things end. Calls come under the process's
// omniORB lock (omniorb_*) or from the thread that makes or ends the
// logical ORB (orb_*); an extension must not make or end ORBs in them.
#ifndef ZV_ORB_ORB_EXTENSION_H
#define ZV_ORB_ORB_EXTENSION_H

namespace ZV_CORBA {

class ZV_ORB;

class ORBExtension {
 public:
  // omniORB has just been initialised (the process's first logical ORB);
  // omniORB is about to be destroyed (its last logical ORB ends).
  virtual void omniorb_started() {}
  virtual void omniorb_ending() {}
  // `orb` has its configuration and event log registered and may take more
  // initial references; `orb` ends, its initial references still there.
  virtual void orb_started(ZV_ORB& orb) {}
  virtual void orb_ending(ZV_ORB& orb) {}

 protected:
  ~ORBExtension() = default;
};

// Adds `extension` (not owned; it outlives every ORB). Thread-safe.
void add_orb_extension(ORBExtension* extension);

}  // namespace ZV_CORBA

#endif
