// Comparing, hashing and printing transaction identifiers (otids), and
// generating random UUIDs for new ones.
#ifndef ZV_OTS_OTID_H
#define ZV_OTS_OTID_H

#include <CosTransactions.hh>

#include <string>


namespace ZV_OTS_OTID {

// True when `a` and `b` denote the same transaction: equal formatID,
// bqual_length and tid octets.
bool equals(const CosTransactions::otid_t& a, const CosTransactions::otid_t& b);

// A hash over every field that equals() compares; equal otids hash equally.
CORBA::ULong hash(const CosTransactions::otid_t& otid);

// A printable text of `otid`. An otid whose tid is printable ASCII with a
// valid bqual_length prints as its global part, '/', then its branch
// qualifier: "9f1c...-4be1/ZV" (the formatID is added as "@0x..." unless it
// is the service's default 0x5A56454B). Any other otid prints as
// "0x<formatID>:<tid in hex>:<bqual_length>".
std::string to_string(const CosTransactions::otid_t& otid);

}  // namespace ZV_OTS_OTID

// The same text as ZV_OTS_OTID::to_string, as a new string that the caller
// frees with CORBA::string_free (or holds in a CORBA::String_var).
char* ZV_OTS_otid_to_string(const CosTransactions::otid_t& otid);

namespace ZV_OTS {

// Fills `text` with the standard lower-case 36-character form of a new
// random (version 4) UUID and a terminating zero. Returns false when no
// UUID could be generated. Thread-safe.
bool generate_uuid_text(char (&text)[37]);

}  // namespace ZV_OTS

#endif
