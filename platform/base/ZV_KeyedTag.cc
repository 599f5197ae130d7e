#include "platform/base/ZV_KeyedTag.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

// SipHash-2-4 with its 128-bit output, as its authors define it (Aumasson
// and Bernstein, "SipHash: a fast short-input PRF"). Written out here
// rather than taken from OpenSSL: OpenSSL keeps state per thread and frees
// it from an exit handler, which runs while omniORB's threads may still be
// ending, and every thread that makes a transaction would carry that state.
// The unit test checks this code against OpenSSL's SIPHASH.

namespace {

constexpr std::size_t kKeySize = 16;

// The process's key, drawn once. It lives in memory only.
unsigned char the_key[kKeySize];

void draw_key() {
  unsigned char bytes[kKeySize];
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = getrandom(bytes + got, kKeySize - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for object keys");
    }
    got += static_cast<std::size_t>(n);
  }
  std::memcpy(the_key, bytes, kKeySize);
  std::memset(bytes, 0, kKeySize);
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

void store_le(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

namespace {
// Set once: by the first compute (a drawn key) or by use_key.
std::once_flag key_set;
}  // namespace

void ZV_KeyedTag::compute(const void* data, std::size_t length, unsigned char out[kSize]) {
  std::call_once(key_set, draw_key);
  siphash_128(reinterpret_cast<const unsigned char*>(the_key), data, length, out);
}

bool ZV_KeyedTag::use_key(const unsigned char key[16]) {
  std::call_once(key_set, [key] { std::memcpy(the_key, key, kKeySize); });
  return std::memcmp(the_key, key, kKeySize) == 0;
}

void ZV_KeyedTag::siphash_128(const unsigned char key[16], const void* data, std::size_t length,
                              unsigned char out[kSize]) {
  const std::uint64_t k0 = load_le(key);
  const std::uint64_t k1 = load_le(key + 8);
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;  // the 128-bit output variant

  const auto* in = static_cast<const unsigned char*>(data);
  const std::size_t whole = length - length % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(in + i);
    s.v3 ^= m;
    s.round();
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
  for (std::size_t i = 0; i < length % 8; ++i) {
    last |= static_cast<std::uint64_t>(in[whole + i]) << (8 * i);
  }
  s.v3 ^= last;
  s.round();
  s.round();
  s.v0 ^= last;

  s.v2 ^= 0xee;
  for (int i = 0; i < 4; ++i) s.round();
  store_le(out, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
  s.v1 ^= 0xdd;
  for (int i = 0; i < 4; ++i) s.round();
  store_le(out + 8, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}
