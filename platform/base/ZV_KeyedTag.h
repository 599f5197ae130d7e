// ZV_KeyedTag: a 128-bit tag of a byte string under a secret key that this
// process draws once from the system's random source and never shows.
//
// The tag is a keyed pseudo-random function (SipHash-2-4 with a 128-bit
// output): the same input gives the same tag for the life of
// the process, and nobody who lacks the key can tell the tag of any input,
// even knowing the tags of as many other inputs as they like. Object ids
// carry one, so that a reference cannot be made from what identifies its
// object.
#ifndef ZV_PLATFORM_BASE_ZV_KEYED_TAG_H
#define ZV_PLATFORM_BASE_ZV_KEYED_TAG_H

#include <cstddef>

class ZV_KeyedTag {
 public:
  static constexpr std::size_t kSize = 16;

  // Writes the tag of data[0, length) to out[0, kSize). Thread-safe; the
  // key is drawn on first use. Throws std::runtime_error when the random
  // source fails, which leaves nothing to tag with.
  static void compute(const void* data, std::size_t length, unsigned char out[kSize]);

  // Makes `key` (16 octets) the process's key instead of a drawn one, so
  // that tags, and the object ids made with them, are the same in the next
  // run (a key kept on disk). True when `key` is the process's key now:
  // it was not drawn yet, or it is the one in use; false when another one
  // is in use already (tags were made with it). Thread-safe.
  static bool use_key(const unsigned char key[16]);

  // SipHash-2-4, 128-bit output, of data[0, length) under `key` (16
  // octets), to out[0, kSize). Pure; for compute and for its test.
  static void siphash_128(const unsigned char key[16], const void* data, std::size_t length,
                          unsigned char out[kSize]);
};

#endif
