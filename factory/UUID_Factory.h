// ZV_OTS_Vesk_UUID_Factory: new random UUIDs for transaction identifiers.
#ifndef ZV_FACTORY_UUID_FACTORY_H
#define ZV_FACTORY_UUID_FACTORY_H

#include <omniORB4/CORBA.h>

class ZV_OTS_Vesk_UUID_Factory {
 public:
  // Raised when no UUID can be generated or formatted. Not a CORBA
  // exception.
  struct CannotCreate {};

  ZV_OTS_Vesk_UUID_Factory() = delete;  // nothing to make: the one function is static

  // Replaces the contents of `out` with the 36 characters of the standard
  // lower-case text of a new random (version 4) UUID, one octet each.
  // Keeps no state; thread-safe. Throws CannotCreate.
  static void create_uuid(CORBA::OctetSeq& out);
};

#endif
