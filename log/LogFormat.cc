/*
 * Turns decision records into checksummed byte frames and turns a segment's bytes back into
 * records. encode() appends to a buffer the caller owns, so many records can be gathered in one
 * string before it is written. scan() walks that string by the size parse() returns for each
 * frame, and uses parse() again to judge what follows a bad one. The integer helpers fix the byte
 * order, so the bytes do not depend on the machine.
 */
#include "log/LogFormat.h"

#include <cstring>

#include "log/Crc32c.h"

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool known_type(unsigned char t) { return t >= 1 && t <= 6; }

}  // namespace

void ZV_OTS_Vesk_LogFormat::encode(const ZV_OTS_Vesk_LogRecord& record, std::string& out) {
  const std::size_t start = out.size();
  // A 3-byte key and a 5-byte payload give a body of 12 + 3 + 5 = 20 and a frame of 29 bytes.
  const std::size_t body = kFixedBodyBytes + record.key.size() + record.payload.size();
  put32(out, 0);  // the checksum, filled in below
  put32(out, static_cast<std::uint32_t>(body));
  out.push_back(static_cast<char>(record.type));
  put64(out, static_cast<std::uint64_t>(record.written_us));
  put32(out, static_cast<std::uint32_t>(record.key.size()));
  out += record.key;
  out += record.payload;
  // 5 + body is the length field (4), the type (1) and the body; the checksum's own bytes are left
  // out. `start` matters because `out` may already hold earlier frames.
  const std::uint32_t crc =
      ZV_OTS_Vesk_Crc32c::mask(ZV_OTS_Vesk_Crc32c::value(out.data() + start + 4, 5 + body));
  std::string masked;
  put32(masked, crc);
  std::memcpy(out.data() + start, masked.data(), 4);
}

std::size_t ZV_OTS_Vesk_LogFormat::parse(const std::string& bytes, std::size_t pos, Entry* entry) {
  const std::size_t size = bytes.size();
  // Testing pos first keeps size - pos from wrapping. From here on the 21 fixed bytes can be read.
  if (pos > size || size - pos < kHeaderBytes + kFixedBodyBytes) return 0;
  const char* p = bytes.data() + pos;
  const std::uint64_t body = get32(p + 4);
  // The length is not yet verified, so it is bounded by the bytes left before the checksum runs
  // over that many.
  if (body < kFixedBodyBytes || body > size - pos - kHeaderBytes) return 0;
  const auto type = static_cast<unsigned char>(p[8]);
  if (!known_type(type)) return 0;
  const std::uint64_t key_size = get32(p + 17);
  if (key_size > body - kFixedBodyBytes) return 0;
  const std::uint32_t want = ZV_OTS_Vesk_Crc32c::unmask(get32(p));
  if (ZV_OTS_Vesk_Crc32c::value(p + 4, 5 + body) != want) return 0;
  if (entry) {
    entry->offset = pos;
    entry->record.type = static_cast<ZV_OTS_Vesk_LogRecord::Type>(type);
    entry->record.written_us = static_cast<std::int64_t>(get64(p + 9));
    entry->record.key.assign(p + 21, key_size);
    entry->record.payload.assign(p + 21 + key_size, body - kFixedBodyBytes - key_size);
  }
  return kHeaderBytes + body;
}

ZV_OTS_Vesk_LogFormat::Scan ZV_OTS_Vesk_LogFormat::scan(const std::string& bytes) {
  Scan s;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Entry e;
    const std::size_t n = parse(bytes, pos, &e);
    if (n == 0) break;
    s.entries.push_back(std::move(e));
    pos += n;
  }
  s.good_bytes = pos;
  if (pos == bytes.size()) return s;
  // The bad frame's length cannot be relied on to find the next one, so each later offset is
  // tried. A tail under 21 bytes skips the loop and is torn.
  for (std::size_t q = pos + 1; q + kHeaderBytes + kFixedBodyBytes <= bytes.size(); ++q) {
    if (parse(bytes, q, nullptr) != 0) {
      s.corrupt = true;
      s.good_after = q;
      return s;
    }
  }
  s.torn = true;
  return s;
}
