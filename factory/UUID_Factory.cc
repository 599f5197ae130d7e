/*
 * Puts a new UUID's text into `out`, which stays untouched when generation fails.
 */
#include "factory/UUID_Factory.h"

#include <cstring>

#include "platform/ots/OTID.h"

void ZV_OTS_Vesk_UUID_Factory::create_uuid(CORBA::OctetSeq& out) {
  char text[37];
  if (!ZV_OTS::generate_uuid_text(text)) throw CannotCreate();
  out.length(36);
  std::memcpy(out.get_buffer(), text, 36);
}
