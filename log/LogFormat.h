// ZV_OTS_Vesk_LogFormat: how the file decision log frames its records, and
// how it reads a segment back.
//
// A segment is a sequence of frames and nothing else. One frame, integers
// little-endian:
//
//   offset  size  field
//   0       4     masked CRC-32C (ZV_OTS_Vesk_Crc32c::mask) of bytes 4 .. 9+L
//   4       4     L: the length of the body (from offset 9)
//   8       1     type (ZV_OTS_Vesk_LogRecord::Type, 1..6; 6, last_resource, is
//                 newer than the rest: logs without it read as before)
//   9       8     body: time written, microseconds since the Unix epoch
//   17      4     body: K, the key's length
//   21      K     body: the key
//   21+K    L-12-K body: the payload
//
// The checksum covers the length and the type too, so a flipped bit in
// either is found like one in the data.
//
// Reading (scan()): frames are taken from the start while each is whole
// and its checksum right. At the first one that is not, the rest of the
// bytes are searched for any whole, right frame at any offset: if there is
// one, the segment is damaged in the middle (`corrupt`); if there is none,
// the bad bytes are the torn end of a write that never finished (`torn`).
//
// Thread-safe: pure functions.
#ifndef ZV_OTS_VESK_LOG_LOG_FORMAT_H
#define ZV_OTS_VESK_LOG_LOG_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/DecisionLog.h"

class ZV_OTS_Vesk_LogFormat {
 public:
  static constexpr std::size_t kHeaderBytes = 9;     // checksum, length, type
  static constexpr std::size_t kFixedBodyBytes = 12;  // time, key length

  // The bytes one frame of `record` takes.
  static std::size_t frame_size(const ZV_OTS_Vesk_LogRecord& record) {
    return kHeaderBytes + kFixedBodyBytes + record.key.size() + record.payload.size();
  }

  // Appends the frame of `record` (its written_us included) to `out`.
  static void encode(const ZV_OTS_Vesk_LogRecord& record, std::string& out);

  // One record read back, and where its frame starts in the segment.
  struct Entry {
    ZV_OTS_Vesk_LogRecord record;
    std::uint64_t offset = 0;
  };

  // What scan() found in one segment's bytes.
  struct Scan {
    std::vector<Entry> entries;     // the good frames before the first bad one
    std::uint64_t good_bytes = 0;   // where the first bad frame starts (the size if none)
    bool torn = false;              // bad bytes at good_bytes, and no good frame after them
    bool corrupt = false;           // bad bytes at good_bytes, and a good frame after them
    std::uint64_t good_after = 0;   // corrupt: where that good frame starts
  };

  // Reads the frames of `bytes` (a whole segment).
  static Scan scan(const std::string& bytes);

 private:
  // Parses the frame at `pos` into `entry` and returns its size, or 0 when
  // the bytes at `pos` are not a whole frame with a right checksum.
  static std::size_t parse(const std::string& bytes, std::size_t pos, Entry* entry);
};

#endif
