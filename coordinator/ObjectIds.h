// The object ids under which transactions and interposed resources are
// active in the transaction POA.
//
// A transaction made here is active under its tid. An imported transaction
// and the interposed resource that stands for it carry a prefix ("IT." and
// "IR.") and the whole foreign otid (formatID and bqual_length as four
// big-endian octets each, then the tid), so that two foreign otids that
// differ only in formatID or bqual_length never share an object id. A tid
// made here is a UUID's text, which never starts with 'I'.
#ifndef ZV_COORDINATOR_OBJECT_IDS_H
#define ZV_COORDINATOR_OBJECT_IDS_H

#include <CosTransactions.hh>

namespace ZV_OTS_Vesk_ObjectIds {

// The object id of a transaction made by create.
PortableServer::ObjectId created_transaction(const CosTransactions::otid_t& otid);
// The object id of the subordinate that recreate makes for `superior_otid`.
PortableServer::ObjectId imported_transaction(const CosTransactions::otid_t& superior_otid);
// The object id of the interposed resource for `superior_otid`.
PortableServer::ObjectId interposed_resource(const CosTransactions::otid_t& superior_otid);

}  // namespace ZV_OTS_Vesk_ObjectIds

#endif
