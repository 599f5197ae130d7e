// ZV_OTS::OTSExtension: what the platform's transaction support adds to
// omniORB and to every logical ORB: the OTS policy and the context
// propagation interceptors while omniORB lives, and a TransactionCurrent
// per ORB ("TransactionCurrent", settings plugins:ots:default_transaction_timeout
// and plugins:ots:propagate_context), forgotten when its ORB ends.
//
// One instance adds itself to the ORB layer when the platform library is
// loaded; nothing else makes one.
#ifndef ZV_OTS_OTS_EXTENSION_H
#define ZV_OTS_OTS_EXTENSION_H

#include <map>
#include <mutex>

#include "platform/base/CountedPtr.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/orb/ORBExtension.h"

namespace ZV_OTS {

class TransactionCurrent;

class OTSExtension final : public ZV_CORBA::ORBExtension {
 public:
  void omniorb_started() override;
  void omniorb_ending() override;
  void orb_started(ZV_CORBA::ZV_ORB& orb) override ZV_EXCLUDES(m_mutex);
  void orb_ending(ZV_CORBA::ZV_ORB& orb) override ZV_EXCLUDES(m_mutex);

 private:
  ZV_Mutex m_mutex;  // innermost; guards m_currents
  // The Current made for each live ORB, with a reference of our own (the
  // application may replace the ORB's).
  std::map<const ZV_CORBA::ZV_ORB*, ZV_CORBA::CountedPtr<TransactionCurrent>> m_currents
      ZV_GUARDED_BY(m_mutex);
};

}  // namespace ZV_OTS

#endif
