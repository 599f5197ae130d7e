// ZV_KeyedTag: SipHash-2-4 with its 128-bit output, checked against
// OpenSSL's for keys and inputs of every length up to a few blocks, and
// the process-keyed tag that object ids carry.
#include "platform/base/ZV_KeyedTag.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Compares ZV_KeyedTag's 128-bit SipHash with OpenSSL's for random keys and data, then checks that
// the keyed tag is repeatable and depends on its input. The helper returns OpenSSL's tag as a
// 16-byte string, so both results can be compared as strings even when they hold zero bytes.
std::string openssl_siphash(const unsigned char key[16], const std::vector<unsigned char>& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 16;
  // The parameter keeps the address of `size`, so `size` must live until the init call has read
  // it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  unsigned char out[16];
  std::size_t written = 0;
  const bool ok = EVP_MAC_init(ctx, key, 16, params) &&
                  EVP_MAC_update(ctx, data.data(), data.size()) &&
                  EVP_MAC_final(ctx, out, &written, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok && written == 16 ? std::string(reinterpret_cast<char*>(out), 16) : "";
}

TEST(ZV_KeyedTag, IsSipHash128) {
  // The fixed seed makes a failing round repeat with the same bytes.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    unsigned char key[16];
    for (unsigned char& k : key) k = static_cast<unsigned char>(random());
    // SipHash takes 8 bytes at a time, so 0 to 40 covers every remainder, with up to five full
    // blocks.
    for (std::size_t length = 0; length <= 40; ++length) {
      std::vector<unsigned char> data(length);
      for (unsigned char& d : data) d = static_cast<unsigned char>(random());
      unsigned char ours[16];
      ZV_KeyedTag::siphash_128(key, data.data(), data.size(), ours);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(ours), 16), openssl_siphash(key, data))
          << "length " << length;
    }
  }
}

TEST(ZV_KeyedTag, SameInputSameTagOtherInputOtherTag) {
  auto tag = [](const char* text) {
    unsigned char out[16];
    ZV_KeyedTag::compute(text, std::char_traits<char>::length(text), out);
    return std::string(reinterpret_cast<char*>(out), 16);
  };
  EXPECT_EQ(tag("tid-1"), tag("tid-1"));
  EXPECT_NE(tag("tid-1"), tag("tid-2"));
}

}  // namespace
