// ZV_OTS_Vesk_Crc32c: the CRC-32C (Castagnoli) checksum of the decision
// log's records, and the mask the log stores it under.
//
// Written here because Debian 12 packages no C or C++ CRC-32C library for
// us to link; a table-driven implementation (one byte per step, 1 KiB of
// table built once) is small, needs no CPU feature checks, and is fast
// enough for records that are forced to disk one fdatasync at a time.
//
// The mask (as LevelDB does it) rotates the checksum and adds a constant,
// so that a checksum computed over bytes that themselves hold checksums
// does not turn out trivially right.
//
// Thread-safe: pure functions; the table is built on first use.
#ifndef ZV_OTS_VESK_LOG_CRC32C_H
#define ZV_OTS_VESK_LOG_CRC32C_H

#include <cstddef>
#include <cstdint>

class ZV_OTS_Vesk_Crc32c {
 public:
  // The CRC-32C of `n` bytes at `data`, continuing from `crc` (0 to start;
  // pass an earlier result to checksum bytes in pieces).
  static std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t n);

  // The CRC-32C of `n` bytes at `data`.
  static std::uint32_t value(const void* data, std::size_t n) { return extend(0, data, n); }

  // `crc` as the log stores it, and back.
  static std::uint32_t mask(std::uint32_t crc) {
    return ((crc >> 15) | (crc << 17)) + kMaskDelta;
  }
  static std::uint32_t unmask(std::uint32_t masked) {
    const std::uint32_t rot = masked - kMaskDelta;
    return (rot >> 17) | (rot << 15);
  }

 private:
  static constexpr std::uint32_t kMaskDelta = 0xa282ead8u;
};

#endif
