/*
 * Compares, hashes and prints transaction identifiers and makes random UUID text. Comparison and
 * hashing read the same three fields, formatID, bqual_length and the tid octets, so an otid can
 * key a hash table. Printing has a readable form and a hex fallback for a tid that cannot be shown
 * as text. UUID generation shares nothing between threads: each draws from its own pool of kernel
 * random bytes.
 */
#include "platform/ots/OTID.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

namespace ZV_OTS_OTID {

namespace {
constexpr CORBA::Long kDefaultFormatId = 0x5A56454B;  // "ZVEK"
}

bool equals(const CosTransactions::otid_t& a, const CosTransactions::otid_t& b) {
  if (a.formatID != b.formatID || a.bqual_length != b.bqual_length) return false;
  const CORBA::ULong n = a.tid.length();
  if (n != b.tid.length()) return false;
  // An empty tid may have a null buffer, which memcmp must not be given even for zero octets.
  return n == 0 || std::memcmp(a.tid.get_buffer(), b.tid.get_buffer(), n) == 0;
}

CORBA::ULong hash(const CosTransactions::otid_t& otid) {
  // FNV-1a, 32 bits.
  CORBA::ULong h = 2166136261u;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 16777619u;
  };
  const CORBA::ULong f = static_cast<CORBA::ULong>(otid.formatID);
  const CORBA::ULong q = static_cast<CORBA::ULong>(otid.bqual_length);
  // Shifting takes the lowest byte first whatever the machine's byte order, so the hash is the
  // same on each platform.
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(f >> (8 * i)));
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(q >> (8 * i)));
  const CORBA::Octet* p = otid.tid.get_buffer();
  for (CORBA::ULong i = 0; i < otid.tid.length(); ++i) mix(p[i]);
  return h;
}

std::string to_string(const CosTransactions::otid_t& otid) {
  const CORBA::ULong n = otid.tid.length();
  const CORBA::Octet* p = otid.tid.get_buffer();
  // The sign is tested before the cast, which would turn a negative length into a huge one.
  bool printable = n > 0 && otid.bqual_length >= 0 &&
                   static_cast<CORBA::ULong>(otid.bqual_length) <= n;
  for (CORBA::ULong i = 0; printable && i < n; ++i) {
    // '/' is refused because it separates the two parts below.
    printable = p[i] > 0x20 && p[i] < 0x7f && p[i] != '/';
  }
  std::string text;
  if (printable) {
    // The branch qualifier is the tail of the tid: "abcdZV" with bqual_length 2 gives global 4 and
    // prints "abcd/ZV".
    const CORBA::ULong global = n - static_cast<CORBA::ULong>(otid.bqual_length);
    text.assign(reinterpret_cast<const char*>(p), global);
    if (otid.bqual_length > 0) {
      text += '/';
      text.append(reinterpret_cast<const char*>(p) + global, n - global);
    }
    if (otid.formatID != kDefaultFormatId) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "@0x%08x", static_cast<unsigned>(otid.formatID));
      text += buf;
    }
    return text;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x:", static_cast<unsigned>(otid.formatID));
  text = buf;
  static const char hex[] = "0123456789abcdef";
  for (CORBA::ULong i = 0; i < n; ++i) {
    text += hex[p[i] >> 4];
    text += hex[p[i] & 15];
  }
  text += ':';
  text += std::to_string(otid.bqual_length);
  return text;
}

}  // namespace ZV_OTS_OTID

char* ZV_OTS_otid_to_string(const CosTransactions::otid_t& otid) {
  return CORBA::string_dup(ZV_OTS_OTID::to_string(otid).c_str());
}

namespace ZV_OTS {

bool generate_uuid_text(char (&text)[37]) {
  // Random bits straight from the kernel's generator, fetched a batch at a
  // time per thread: libuuid's own random generator reseeds the C
  // library's on every call, which costs more than the rest of a
  // transaction's bookkeeping. libuuid gives the standard text.
  struct Pool {
    unsigned char bytes[256];
    // Starts as used up, so a thread's first call fills the pool; one fill serves 16 UUIDs.
    std::size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  if (pool.used + 16 > sizeof pool.bytes) {
    std::size_t got = 0;
    while (got < sizeof pool.bytes) {
      const ssize_t n = getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // `used` still marks the pool as spent, so the next call tries a whole fill again.
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    pool.used = 0;
  }
  uuid_t uuid;
  std::memcpy(uuid, pool.bytes + pool.used, 16);
  std::memset(pool.bytes + pool.used, 0, 16);  // never handed out twice
  pool.used += 16;
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  uuid_unparse_lower(uuid, text);
  return std::strlen(text) == 36;
}

}  // namespace ZV_OTS
