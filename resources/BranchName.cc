/*
 * Builds and reads branch names so that each accepted name has exactly one spelling. make() checks
 * the parts and encodes them; parse() decodes a text, passes the parts back through make() and
 * compares the result with the input.
 */
#include "resources/BranchName.h"

#include <vector>

namespace ZV_Resources {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: gives a character's index there, or -1 for one outside it, '=' included.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Empty pieces are kept, so "a//b" gives three parts and an empty text gives one; the callers'
// tests for exactly three parts rely on this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

std::string BranchName::base64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and spoil the
    // higher bits.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // A missing byte becomes padding: the single byte "M" (77) gives indexes 19 and 16, hence
    // "TQ==".
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> BranchName::unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        // -2 marks padding, apart from the -1 of a bad character, and is accepted only in the last
        // two places of the final group.
        v[k] = -2;
      } else {
        v[k] = value_of(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Padding cannot be followed by data: "TQ=A" is refused.
    if (v[2] == -2 && v[3] != -2) return std::nullopt;
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | ((v[2] < 0 ? 0 : v[2]) << 6) |
                            (v[3] < 0 ? 0 : v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (v[2] >= 0) out += static_cast<char>((n >> 8) & 0xff);
    if (v[3] >= 0) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<BranchName> BranchName::make(std::int32_t format_id, const std::string& tid,
                                           const std::string& node, const std::string& epoch,
                                           const std::string& branch) {
  if (tid.empty() || tid.size() > max_tid) return std::nullopt;
  // '/' separates the parts of the bqual, so one inside a part would make parse() split it
  // differently. An empty branch is allowed.
  if (node.empty() || epoch.empty() || node.find('/') != std::string::npos ||
      epoch.find('/') != std::string::npos || branch.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const std::string bqual = node + "/" + epoch + "/" + branch;
  if (bqual.size() > max_bqual) return std::nullopt;
  BranchName name;
  name.m_format_id = format_id;
  name.m_tid = tid;
  name.m_node = node;
  name.m_epoch = epoch;
  name.m_branch = branch;
  // At the limits, 64 bytes encode to 88 characters, so the longest gid is 11 + 1 + 88 + 1 + 88 =
  // 189.
  name.m_gid = std::to_string(format_id) + "_" + base64(tid) + "_" + base64(bqual);
  if (name.m_gid.size() > max_gid) return std::nullopt;
  return name;
}

std::optional<BranchName> BranchName::parse(const std::string& gid) {
  if (gid.empty() || gid.size() > max_gid) return std::nullopt;
  for (const char c : gid) {
    if (!(value_of(c) >= 0 || c == '=' || c == '_' || c == '-')) return std::nullopt;
  }
  const std::vector<std::string> parts = split(gid, '_');
  if (parts.size() != 3) return std::nullopt;
  const std::string& f = parts[0];
  const bool negative = !f.empty() && f[0] == '-';
  // Refuses an empty number or a lone sign. Eleven characters fit "-2147483648", and the cap keeps
  // the sum below from overflowing long long.
  if (f.size() == (negative ? 1u : 0u) || f.size() > 11) return std::nullopt;
  long long format = 0;
  for (std::size_t i = negative ? 1 : 0; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    format = format * 10 + (f[i] - '0');
  }
  if (negative) format = -format;
  if (format < INT32_MIN || format > INT32_MAX) return std::nullopt;
  const std::optional<std::string> tid = unbase64(parts[1]);
  const std::optional<std::string> bqual = unbase64(parts[2]);
  if (!tid || !bqual) return std::nullopt;
  const std::vector<std::string> q = split(*bqual, '/');
  if (q.size() != 3) return std::nullopt;
  // Rebuilding catches spellings that decode alike: "TR==" yields "M" just as "TQ==" does, and a
  // format of "007" reads as 7.
  std::optional<BranchName> name =
      make(static_cast<std::int32_t>(format), *tid, q[0], q[1], q[2]);
  // Only the one spelling that make produces counts.
  if (!name || name->m_gid != gid) return std::nullopt;
  return name;
}

}  // namespace ZV_Resources
