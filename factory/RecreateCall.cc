/*
 * Carries one recreate upcall through its steps: the request body becomes m_ctx, the servant's
 * recreate runs on it and fills m_result, and that Control is written to the reply.
 */
#include "factory/RecreateCall.h"

#include "platform/ots/BoundedContextReader.h"

namespace {

const char* const kNoUserExceptions[] = {nullptr};

}  // namespace

ZV_OTS_Vesk_RecreateCall::ZV_OTS_Vesk_RecreateCall()
    : omniCallDescriptor(&ZV_OTS_Vesk_RecreateCall::call, "recreate", sizeof("recreate"), 0,
                         kNoUserExceptions, 0, 1) {}

void ZV_OTS_Vesk_RecreateCall::unmarshalArguments(cdrStream& s) {
  m_ctx = ZV_OTS::BoundedContextReader::read(s);
}

void ZV_OTS_Vesk_RecreateCall::marshalReturnedValues(cdrStream& s) {
  CosTransactions::Control_Helper::marshalObjRef(m_result.in(), s);
}

void ZV_OTS_Vesk_RecreateCall::call(omniCallDescriptor* cd, omniServant* servant) {
  auto* self = static_cast<ZV_OTS_Vesk_RecreateCall*>(cd);
  // _ptrToInterface returns a void pointer, so the cast must name exactly the interface type that
  // the repository id asks for.
  auto* impl = static_cast<CosTransactions::_impl_TransactionFactory*>(
      servant->_ptrToInterface(CosTransactions::TransactionFactory::_PD_repoId));
  self->m_result = impl->recreate(self->m_ctx.in());
}
