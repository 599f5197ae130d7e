/*
 * Ties transaction support to the life of omniORB and of each logical ORB. A static instance
 * registers itself at load; the callbacks then install or remove the process-wide interceptors,
 * and create or detach one TransactionCurrent per ORB.
 */
#include "platform/ots/OTSExtension.h"

#include "platform/base/ZV_Mutex.h"
#include "platform/config/DomainConfiguration.h"
#include "platform/orb/ZV_ORB.h"
#include "platform/ots/ContextPropagation.h"
#include "platform/ots/OTSPolicy.h"
#include "platform/ots/TransactionCurrent.h"

namespace ZV_OTS {

namespace {

OTSExtension the_extension;
[[maybe_unused]] const bool added = (ZV_CORBA::add_orb_extension(&the_extension), true);

}  // namespace

void OTSExtension::omniorb_started() {
  install_policy_support();
  install_context_propagation();
}

void OTSExtension::omniorb_ending() {
  remove_policy_support();
  remove_context_propagation();
}

void OTSExtension::orb_started(ZV_CORBA::ZV_ORB& orb) {
  CORBA::Long default_timeout = 0;
  orb.configuration()->get_long("plugins:ots:default_transaction_timeout", default_timeout);
  CORBA::Boolean propagate = true;
  orb.configuration()->get_boolean("plugins:ots:propagate_context", propagate);
  // A negative time-out counts as 0, meaning none.
  auto* made = new TransactionCurrent(
      &orb, default_timeout > 0 ? static_cast<CORBA::ULong>(default_timeout) : 0, propagate);
  CosTransactions::Current_var current = made;
  orb.register_initial_reference("TransactionCurrent", current.in(), true);
  // Taken only after the registration, since m_mutex is innermost and must not be held while
  // calling into the ORB.
  ZV_MutexLock lock(m_mutex);
  m_currents[&orb] = ZV_CORBA::share(made);
}

void OTSExtension::orb_ending(ZV_CORBA::ZV_ORB& orb) {
  // Declared outside the locked block, so that detach() and the release of our reference run
  // without m_mutex.
  ZV_CORBA::CountedPtr<TransactionCurrent> current;
  {
    ZV_MutexLock lock(m_mutex);
    auto found = m_currents.find(&orb);
    if (found == m_currents.end()) return;  // the ORB failed before it had one
    current = std::move(found->second);
    m_currents.erase(found);
  }
  current->detach();
}

}  // namespace ZV_OTS
