/*
 * Builds object ids for transactions and interposed resources out of an otid. Each id is a run of
 * identity octets followed by a tag computed over them, so equal arguments give equal identity
 * octets. The public functions choose what goes into the identity, and tagged adds the rest.
 */
#include "service/ObjectIds.h"

#include <cstring>

#include "platform/base/ZV_KeyedTag.h"

namespace ZV_OTS_Vesk_ObjectIds {

namespace {

// Most significant octet first, whatever the host's byte order: 0x01020304 gives 01 02 03 04. The
// unsigned copy keeps the shifts well defined for negative values.
void put_long(CORBA::Octet* out, CORBA::Long value) {
  const auto v = static_cast<CORBA::ULong>(value);
  out[0] = static_cast<CORBA::Octet>(v >> 24);
  out[1] = static_cast<CORBA::Octet>(v >> 16);
  out[2] = static_cast<CORBA::Octet>(v >> 8);
  out[3] = static_cast<CORBA::Octet>(v);
}

// An id of `identity_length` octets of identity, written by `write` to
// the buffer it is given, followed by their tag.
template <class Write>
PortableServer::ObjectId tagged(CORBA::ULong identity_length, Write write) {
  PortableServer::ObjectId oid;
  oid.length(identity_length + ZV_KeyedTag::kSize);
  CORBA::Octet* out = oid.get_buffer();
  // write must fill exactly identity_length octets, because the tag is computed over all of them
  // and placed right behind.
  write(out);
  ZV_KeyedTag::compute(out, identity_length, out + identity_length);
  return oid;
}

// `prefix` (three octets), then `serial` unless it is 0 (the prefix's last
// octet then says so), then the whole otid.
PortableServer::ObjectId with_whole_otid(const char prefix[3], const CosTransactions::otid_t& otid,
                                         CORBA::ULongLong serial) {
  const CORBA::ULong n = otid.tid.length();
  const CORBA::ULong s = serial ? 8 : 0;
  // Prefix 3, serial 0 or 8, formatID 4, bqual_length 4, then the tid: with a tid of 20 octets the
  // identity is 31 long, or 39 with a serial.
  return tagged(3 + s + 8 + n, [&](CORBA::Octet* out) {
    std::memcpy(out, prefix, 3);
    if (serial) {
      out[2] = '+';
      put_long(out + 3, static_cast<CORBA::Long>(serial >> 32));
      put_long(out + 7, static_cast<CORBA::Long>(serial & 0xFFFFFFFFu));
    }
    put_long(out + 3 + s, otid.formatID);
    put_long(out + 7 + s, otid.bqual_length);
    // An empty tid may have no buffer, and memcpy must not be given null.
    if (n) std::memcpy(out + 11 + s, otid.tid.get_buffer(), n);
  });
}

}  // namespace

// Only the tid enters this id, without prefix; formatID and bqual_length play no part.
PortableServer::ObjectId created_transaction(const CosTransactions::otid_t& otid) {
  const CORBA::ULong n = otid.tid.length();
  return tagged(n, [&](CORBA::Octet* out) {
    if (n) std::memcpy(out, otid.tid.get_buffer(), n);
  });
}

PortableServer::ObjectId imported_transaction(const CosTransactions::otid_t& superior_otid,
                                              CORBA::ULongLong serial) {
  return with_whole_otid("IT.", superior_otid, serial);
}

// The prefix keeps this id apart from imported_transaction's for the same otid and serial.
PortableServer::ObjectId interposed_resource(const CosTransactions::otid_t& superior_otid,
                                             CORBA::ULongLong serial) {
  return with_whole_otid("IR.", superior_otid, serial);
}

}  // namespace ZV_OTS_Vesk_ObjectIds
