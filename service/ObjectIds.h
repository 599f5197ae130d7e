// The object ids under which transactions and interposed resources are
// active in the transaction POA.
//
// Each id is what identifies its object followed by a 16-octet tag of that
// part under the process's secret key (ZV_KeyedTag). The otid is no secret
// (it travels in every propagation context and stands in events), but the
// tag cannot be told from it, so a reference cannot be made from an otid.
// The tag is never logged; it leaves the process only inside references.
//
// What identifies the object: for a transaction made here, its tid; for an
// imported transaction and the interposed resource that stands for it, a
// prefix ("IT." and "IR.") and the whole foreign otid (formatID and
// bqual_length as four big-endian octets each, then the tid), so that two
// foreign otids that differ only in formatID or bqual_length never share an
// object id. A tid made here is a UUID's text, which never starts with 'I'.
// One foreign otid may be imported from several superiors at once (only one
// of them can be the real one; see recreate): the first import of an otid
// takes the ids above, every further one while another is still there gets
// a serial number of its own, after the prefixes "IT+" and "IR+" and
// before the otid (eight big-endian octets), so that it never shares an id
// with an import of another otid.
//
// Ids are derived, never stored: the same otid gives the same id for the
// life of the process. Each function throws std::runtime_error when no tag
// can be made (ZV_KeyedTag::compute).
#ifndef ZV_SERVICE_OBJECT_IDS_H
#define ZV_SERVICE_OBJECT_IDS_H

#include <CosTransactions.hh>

namespace ZV_OTS_Vesk_ObjectIds {

// The object id of a transaction made by create.
PortableServer::ObjectId created_transaction(const CosTransactions::otid_t& otid);
// The object id of the subordinate that recreate makes for `superior_otid`;
// `serial` 0 for the first import of that otid, else its serial number.
PortableServer::ObjectId imported_transaction(const CosTransactions::otid_t& superior_otid,
                                              CORBA::ULongLong serial = 0);
// The object id of the interposed resource for `superior_otid` (`serial`
// as above).
PortableServer::ObjectId interposed_resource(const CosTransactions::otid_t& superior_otid,
                                             CORBA::ULongLong serial = 0);

}  // namespace ZV_OTS_Vesk_ObjectIds

#endif
