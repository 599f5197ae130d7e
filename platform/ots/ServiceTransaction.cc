/*
 * Finds a transaction's Coordinator or Terminator by first comparing the repository id in its
 * Control's reference, and asks the Control itself only when that id is a different one.
 */
#include "platform/ots/ServiceTransaction.h"

#include <ZV_OTS_Vesk.hh>
#include <omniORB4/omniObjRef.h>

#include <cstring>

namespace ZV_OTS {

bool is_service_transaction(CosTransactions::Control_ptr control) {
  if (CORBA::is_nil(control) || control->_NP_is_pseudo()) return false;
  const char* type = control->_PR_getobj()->_mostDerivedRepoId();
  return type && std::strcmp(type, ZV_OTS_Vesk::Transaction::_PD_repoId) == 0;
}

CosTransactions::Coordinator_ptr coordinator_of(CosTransactions::Control_ptr control) {
  // _unchecked_narrow makes no request and returns a new reference, so the caller releases the
  // result in the same way whichever branch ran.
  if (is_service_transaction(control)) return CosTransactions::Coordinator::_unchecked_narrow(control);
  return control->get_coordinator();
}

CosTransactions::Terminator_ptr terminator_of(CosTransactions::Control_ptr control) {
  if (is_service_transaction(control)) return CosTransactions::Terminator::_unchecked_narrow(control);
  return control->get_terminator();
}

}  // namespace ZV_OTS
