// Implicit propagation of the transaction context with omniORB's request
// interceptors.
//
// Client side: a request made by a thread with a current transaction (whose
// association propagates) carries an IOP::ServiceContext with id
// IOP::TransactionService (0) holding the CDR encapsulation of the
// transaction's CosTransactions::PropagationContext, built once per
// association and reused.
//
// Server side, for requests that arrive from other processes: when the
// target's POA carries the OTS policy ADAPTS or REQUIRES, or its servant is
// a CosTransactions::TransactionalObject (a Synchronization excepted: the
// participants of a transaction are not made part of it), a received
// context is imported through the logical ORB's "TransactionFactory"
// (recreate) and is the upcall thread's current transaction for the
// duration of the upcall only. A REQUIRES target called without a
// transaction raises CORBA::TRANSACTION_REQUIRED; a FORBIDS target called
// with one raises CORBA::INVALID_TRANSACTION (minor 0x5A560A00,
// POLICY_ALLOWS_NONE); other targets ignore the context. Calls within one
// process pass no interceptor: the transaction travels with the thread.
#ifndef ZV_OTS_CONTEXT_PROPAGATION_H
#define ZV_OTS_CONTEXT_PROPAGATION_H

#include <CosTransactions.hh>

namespace ZV_OTS {

// The minor code of INVALID_TRANSACTION for a FORBIDS target.
constexpr CORBA::ULong POLICY_ALLOWS_NONE_MINOR = 0x5A560A00;

// Adds the interceptors to omniORB, once after its ORB_init;
// remove_context_propagation() takes them away before omniORB is destroyed.
void install_context_propagation();
void remove_context_propagation();

// The CDR encapsulation of `ctx`, as a service context carries it.
CORBA::OctetSeq* encode_propagation_context(const CosTransactions::PropagationContext& ctx);

// Decodes an encapsulated context (the caller owns the result); throws
// CORBA::MARSHAL (0, COMPLETED_NO) for bytes that do not hold one or that
// go beyond BoundedContextReader's limits, before omniORB decodes them.
CosTransactions::PropagationContext* decode_propagation_context(const CORBA::Octet* data,
                                                                CORBA::ULong length);

}  // namespace ZV_OTS

#endif
