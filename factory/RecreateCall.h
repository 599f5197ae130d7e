// ZV_OTS_Vesk_RecreateCall: the call descriptor of a recreate request that
// arrives from another process.
//
// omniORB's skeleton decodes recreate's PropagationContext with its generic
// any decoding, whose cost has no bound in what the request describes. The
// factory servant's own dispatch uses this descriptor instead: its
// unmarshalArguments reads the context from the request with
// ZV_OTS::BoundedContextReader, so a context beyond the reader's limits is
// answered with CORBA::MARSHAL (0, COMPLETED_NO) before omniORB decodes it.
// Calls within the process do not come this way (they pass the caller's
// context as it is).
//
// One descriptor serves one request, on the thread that dispatches it; it
// takes no lock.
#ifndef ZV_FACTORY_RECREATE_CALL_H
#define ZV_FACTORY_RECREATE_CALL_H

#include <CosTransactions.hh>
#include <omniORB4/callDescriptor.h>

class ZV_OTS_Vesk_RecreateCall : public omniCallDescriptor {
 public:
  // An upcall descriptor for operation "recreate".
  ZV_OTS_Vesk_RecreateCall();

  // Reads the context from the request body `s` (see the class comment);
  // the descriptor owns it.
  void unmarshalArguments(cdrStream& s) override;
  // Writes the Control that recreate returned.
  void marshalReturnedValues(cdrStream& s) override;

 private:
  // The local call: runs the servant's recreate on the context and keeps
  // its result in the descriptor.
  static void call(omniCallDescriptor* cd, omniServant* servant);

  CosTransactions::PropagationContext_var m_ctx;
  CosTransactions::Control_var m_result;
};

#endif
