/*
 * Turns a heuristic record into a fixed byte layout and back. put() and get() handle the
 * big-endian numbers, and decode() walks the payload with one offset that get() advances only on
 * success.
 */
#include "plugin/HeuristicRecord.h"

#include <iterator>

namespace {

// The position plus one is the stored code, so reordering these names would change the meaning of
// records already written. HeuristicHazard must stay last, since encode() falls back to
// kNameCount.
const char* const kNames[] = {"HeuristicCommit", "HeuristicRollback", "HeuristicMixed",
                              "HeuristicHazard"};
constexpr std::size_t kNameCount = std::size(kNames);

void put(std::string& out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

bool get(const std::string& in, std::size_t& at, int bytes, std::uint64_t& v) {
  // Testing `at` first keeps the unsigned subtraction from wrapping.
  if (at > in.size() || in.size() - at < static_cast<std::size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  at += static_cast<std::size_t>(bytes);
  return true;
}

}  // namespace

std::string ZV_OTS_Vesk_HeuristicRecord::encode() const {
  std::size_t code = kNameCount;  // HeuristicHazard unless named
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (heuristic == kNames[i]) code = i + 1;
  }
  std::string out;
  out.reserve(4 + participant.size() + 1 + 8);
  // A 5-byte participant with HeuristicMixed gives 00 00 00 05, the 5 bytes, 03 and 8 bytes of
  // time: 18 in all.
  put(out, participant.size(), 4);
  out += participant;
  put(out, code, 1);
  put(out, static_cast<std::uint64_t>(reported_us), 8);
  return out;
}

std::optional<ZV_OTS_Vesk_HeuristicRecord> ZV_OTS_Vesk_HeuristicRecord::decode(
    const std::string& payload) {
  std::size_t at = 0;
  std::uint64_t length = 0, code = 0, us = 0;
  if (!get(payload, at, 4, length) || payload.size() - at < length) return std::nullopt;
  ZV_OTS_Vesk_HeuristicRecord r;
  r.participant = payload.substr(at, static_cast<std::size_t>(length));
  at += static_cast<std::size_t>(length);
  if (!get(payload, at, 1, code) || code < 1 || code > kNameCount) return std::nullopt;
  // Bytes left over after the time also make the payload invalid.
  if (!get(payload, at, 8, us) || at != payload.size()) return std::nullopt;
  r.heuristic = kNames[code - 1];
  r.reported_us = static_cast<std::int64_t>(us);
  return r;
}
