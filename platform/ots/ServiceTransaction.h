// ZV_OTS::ServiceTransaction: a transaction's Coordinator and Terminator
// without asking for them, when its Control is a transaction of this
// service.
//
// The service's Control, Coordinator, Terminator and RecoveryCoordinator
// are one object of type ZV_OTS_Vesk::Transaction, and every reference it
// hands out says so. A Control whose reference carries that type is its own
// Coordinator and Terminator: no get_coordinator or get_terminator needs to
// cross the network, and no _is_a either (the type is known here). A
// Control of another transaction service (its reference names another
// type) is asked as usual.
#ifndef ZV_OTS_SERVICE_TRANSACTION_H
#define ZV_OTS_SERVICE_TRANSACTION_H

#include <CosTransactions.hh>

namespace ZV_OTS {

// Whether `control`'s reference names the service's transaction type
// (judged from the reference alone; no request). False for nil.
bool is_service_transaction(CosTransactions::Control_ptr control);

// `control`'s Coordinator and Terminator as new references: the Control
// itself when is_service_transaction, else what get_coordinator and
// get_terminator answer (their exceptions pass on). `control` is not nil.
CosTransactions::Coordinator_ptr coordinator_of(CosTransactions::Control_ptr control);
CosTransactions::Terminator_ptr terminator_of(CosTransactions::Control_ptr control);

}  // namespace ZV_OTS

#endif
