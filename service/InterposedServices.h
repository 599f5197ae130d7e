// ZV_OTS_Vesk_InterposedServices: what an interposed resource needs from
// the service's state for its ORB beyond what a transaction needs: to be
// known while it is active, so that the shut-down can end the ones that no
// superior ended.
#ifndef ZV_SERVICE_INTERPOSED_SERVICES_H
#define ZV_SERVICE_INTERPOSED_SERVICES_H

#include "service/ORBServices.h"

class ZV_OTS_Vesk_InterposedResourceImpl;

class ZV_OTS_Vesk_InterposedServices : public ZV_OTS_Vesk_ORBServices {
 public:
  // Called once when `resource` is active and once when it has been
  // deactivated. May be called under the resource's own lock.
  virtual void interposed_resource_activated(ZV_OTS_Vesk_InterposedResourceImpl* resource) = 0;
  virtual void interposed_resource_deactivated(ZV_OTS_Vesk_InterposedResourceImpl* resource) = 0;

 protected:
  ~ZV_OTS_Vesk_InterposedServices() = default;
};

// One reference to the services, held for the life of the holder.
using ZV_OTS_Vesk_InterposedServicesRef = ZV_CORBA::CountedRef<ZV_OTS_Vesk_InterposedServices>;

#endif
