#include "platform/ots/ContextPropagation.h"

// omniORB's internal headers give the interceptors the request's service
// contexts and the target's POA; they need their own folder on the include
// path and this order.
#include <omniORB4/callDescriptor.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>
#include <omniORB4/internal/poaimpl.h>
#include <omniORB4/omniInterceptors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/orb/ZV_ORB.h"
#include "platform/ots/BoundedContextReader.h"
#include "platform/ots/OTSPolicy.h"
#include "platform/ots/ServiceTransaction.h"
#include "platform/ots/ThreadTransaction.h"

namespace ZV_OTS {

namespace {

const IOP::ServiceID kTransactionService = IOP::TransactionService;

// What serverReceiveRequest saw of the request this thread is about to
// serve; taken by the upcall interceptor, so that calls the servant makes
// within its process do not mistake it for theirs.
struct PendingRequest {
  bool remote = false;
  bool has_context = false;
  std::vector<CORBA::Octet> context;
};

PendingRequest& pending() {
  thread_local PendingRequest p;
  return p;
}

// --- client side ---------------------------------------------------------

std::shared_ptr<const CORBA::OctetSeq> build_context(ThreadTransaction& t) {
  t.building = true;
  struct Done {
    ThreadTransaction& t;
    ~Done() { t.building = false; }
  } done{t};
  CosTransactions::Coordinator_var coord = coordinator_of(t.control());
  CosTransactions::PropagationContext_var ctx = coord->get_txcontext();
  return std::shared_ptr<const CORBA::OctetSeq>(encode_propagation_context(ctx.in()));
}

CORBA::Boolean client_send_request(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  ThreadTransaction& t = ThreadTransaction::current();
  if (t.building || !t.propagate() || CORBA::is_nil(t.control())) return true;
  std::shared_ptr<const CORBA::OctetSeq> encoded = t.encoded_context();
  if (!encoded) {
    try {
      encoded = build_context(t);
    } catch (const CORBA::Exception&) {
      // A transaction that cannot give its context (gone, say) travels
      // without one; the target decides what that means.
      return true;
    }
    t.set_encoded_context(encoded);
  }
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  info.service_contexts[n].context_id = kTransactionService;
  info.service_contexts[n].context_data.length(encoded->length());
  std::memcpy(info.service_contexts[n].context_data.get_buffer(), encoded->get_buffer(),
              encoded->length());
  return true;
}

// --- server side ---------------------------------------------------------

CORBA::Boolean server_receive_request(
    omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  PendingRequest& p = pending();
  p.remote = true;
  p.has_context = false;
  const IOP::ServiceContextList& contexts = info.giop_s.service_contexts();
  for (CORBA::ULong i = 0; i < contexts.length(); ++i) {
    if (contexts[i].context_id == kTransactionService) {
      // A context longer than any the reader accepts is kept only as far
      // as the reader needs to refuse it, so that the thread does not hold
      // a copy of it afterwards.
      const CORBA::Octet* data = contexts[i].context_data.get_buffer();
      const std::size_t kept = std::min<std::size_t>(contexts[i].context_data.length(),
                                                     BoundedContextReader::MAX_CONTEXT_SIZE + 1);
      p.context.assign(data, data + kept);
      p.has_context = true;
      break;
    }
  }
  return true;
}

CORBA::Boolean server_send_reply(omni::omniInterceptors::serverSendReply_T::info_T&) {
  pending().remote = false;
  return true;
}

CORBA::Boolean server_send_exception(omni::omniInterceptors::serverSendException_T::info_T&) {
  pending().remote = false;
  return true;
}

// The context of a request, or null when it carries none that names a
// transaction (no context, or one of the "null" contexts some services send
// with a nil coordinator).
std::unique_ptr<CosTransactions::PropagationContext> received_context(const PendingRequest& p) {
  if (!p.has_context) return nullptr;
  std::unique_ptr<CosTransactions::PropagationContext> ctx(
      decode_propagation_context(p.context.data(), static_cast<CORBA::ULong>(p.context.size())));
  if (CORBA::is_nil(ctx->current.coord.in())) return nullptr;
  return ctx;
}

// Imports `ctx` through the TransactionFactory of the logical ORB that owns
// `poa`. Nil when no transaction service is there. The factory has said
// what a superior's failure means for the transaction already
// (TRANSACTION_ROLLEDBACK, TRANSACTION_UNAVAILABLE, INVALID_TRANSACTION,
// NO_RESOURCES): those pass on with their minor codes. Everything else
// describes the factory itself, which the client must not take for the
// target's own failure: a factory that is gone (its ORB shuts down) or
// cannot be reached is TRANSACTION_UNAVAILABLE, anything else
// INVALID_TRANSACTION (the superior's IMP_LIMIT among them: the context
// cannot be used here). Each with COMPLETED_NO, since the upcall never ran.
CosTransactions::Control_ptr import(const CosTransactions::PropagationContext& ctx,
                                    PortableServer::POA_ptr poa) {
  ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ZV_ORB::owner_of(poa);
  if (CORBA::is_nil(orb.in())) return CosTransactions::Control::_nil();
  CosTransactions::TransactionFactory_var factory =
      ZV_CORBA::initial_reference<CosTransactions::TransactionFactory>(orb.in(),
                                                                       "TransactionFactory");
  if (CORBA::is_nil(factory.in())) return CosTransactions::Control::_nil();
  try {
    return factory->recreate(ctx);
  } catch (const CORBA::TRANSACTION_ROLLEDBACK& e) {
    throw CORBA::TRANSACTION_ROLLEDBACK(e.minor(), CORBA::COMPLETED_NO);
  } catch (const CORBA::TRANSACTION_UNAVAILABLE& e) {
    throw CORBA::TRANSACTION_UNAVAILABLE(e.minor(), CORBA::COMPLETED_NO);
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::TRANSIENT&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::COMM_FAILURE&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::TIMEOUT&) {
    throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::NO_RESOURCES& e) {
    // The service holds all the transactions it may: worth trying again.
    throw CORBA::NO_RESOURCES(e.minor(), CORBA::COMPLETED_NO);
  } catch (const CORBA::INVALID_TRANSACTION& e) {
    throw CORBA::INVALID_TRANSACTION(e.minor(), CORBA::COMPLETED_NO);
  } catch (const CORBA::Exception&) {
    throw CORBA::INVALID_TRANSACTION(0, CORBA::COMPLETED_NO);
  }
}

void invoke_local_call(omniCallDescriptor* cd, omniServant* servant) {
  PendingRequest& p = pending();
  if (!p.remote) {
    // A call within this process: the caller's transaction is the thread's.
    cd->interceptedCall(servant);
    return;
  }
  p.remote = false;
  const CORBA::UShort policy = cd->poa() ? ots_policy_value(*cd->poa()->policy_list()) : 0;
  PortableServer::ServantBase* base = dynamic_cast<PortableServer::ServantBase*>(servant);
  const bool transactional_servant =
      base && dynamic_cast<POA_CosTransactions::TransactionalObject*>(base) &&
      !dynamic_cast<POA_CosTransactions::Synchronization*>(base);
  const bool imports = policy == ADAPTS || policy == REQUIRES ||
                       (policy == 0 && transactional_servant);
  if (policy == FORBIDS) {
    if (p.has_context) {
      if (received_context(p)) throw CORBA::INVALID_TRANSACTION(POLICY_ALLOWS_NONE_MINOR, CORBA::COMPLETED_NO);
    }
    cd->interceptedCall(servant);
    return;
  }
  if (!imports) {
    cd->interceptedCall(servant);
    return;
  }
  std::unique_ptr<CosTransactions::PropagationContext> ctx = received_context(p);
  if (!ctx) {
    if (policy == REQUIRES) throw CORBA::TRANSACTION_REQUIRED(0, CORBA::COMPLETED_NO);
    cd->interceptedCall(servant);
    return;
  }
  PortableServer::POA_var poa;
  if (cd->poa()) poa = PortableServer::POA::_duplicate(cd->poa());
  CosTransactions::Control_var control = import(*ctx, poa.in());
  if (CORBA::is_nil(control.in())) {
    // No transaction service in this process to join the transaction.
    if (policy == REQUIRES) throw CORBA::TRANSACTION_UNAVAILABLE(0, CORBA::COMPLETED_NO);
    cd->interceptedCall(servant);
    return;
  }
  ThreadTransactionScope scope(control.in(), true);
  cd->interceptedCall(servant);
}

}  // namespace

CORBA::OctetSeq* encode_propagation_context(const CosTransactions::PropagationContext& ctx) {
  cdrEncapsulationStream s(CORBA::ULong(0), CORBA::Boolean(1));
  ctx >>= s;
  auto* out = new CORBA::OctetSeq;
  s.setOctetSeq(*out);
  return out;
}

CosTransactions::PropagationContext* decode_propagation_context(const CORBA::Octet* data,
                                                                CORBA::ULong length) {
  // omniORB's own decoding of an any has no bound on what it costs: only
  // bytes that our reader has walked within its limits get that far.
  BoundedContextReader::check_encapsulation(data, length);
  CosTransactions::PropagationContext_var ctx = new CosTransactions::PropagationContext;
  try {
    cdrEncapsulationStream e(data, length, 1);
    ctx.inout() <<= e;
  } catch (...) {
    throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
  }
  return ctx._retn();
}

void install_context_propagation() {
  omni::omniInterceptors* i = omniORB::getInterceptors();
  i->clientSendRequest.add(client_send_request);
  i->serverReceiveRequest.add(server_receive_request);
  i->serverSendReply.add(server_send_reply);
  i->serverSendException.add(server_send_exception);
  i->invokeLocalCall.add(invoke_local_call);
}

void remove_context_propagation() {
  omni::omniInterceptors* i = omniORB::getInterceptors();
  i->clientSendRequest.remove(client_send_request);
  i->serverReceiveRequest.remove(server_receive_request);
  i->serverSendReply.remove(server_send_reply);
  i->serverSendException.remove(server_send_exception);
  i->invokeLocalCall.remove(invoke_local_call);
}

}  // namespace ZV_OTS
