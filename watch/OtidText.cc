#include "watch/OtidText.h"

#include <cstdint>
#include <cstring>

#include "platform/ots/OTID.h"

namespace {

constexpr CORBA::Long kDefaultFormatId = 0x5A56454B;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Eight lower-case hexadecimal digits at `p`, as to_string prints a formatID.
bool read_format(const char* p, CORBA::Long& format) {
  CORBA::ULong v = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<CORBA::ULong>(d);
  }
  format = static_cast<CORBA::Long>(v);
  return true;
}

void set_tid(CosTransactions::otid_t& otid, const char* bytes, std::size_t n) {
  otid.tid.length(static_cast<CORBA::ULong>(n));
  if (n > 0) std::memcpy(otid.tid.get_buffer(), bytes, n);
}

// The printable form: GLOBAL[/BRANCH] with `format`; the tid is GLOBAL
// followed by BRANCH, bqual_length the length of BRANCH.
bool printable_candidate(const std::string& body, CORBA::Long format,
                         CosTransactions::otid_t& otid) {
  const std::size_t slash = body.find('/');
  std::string tid = body;
  std::size_t bqual = 0;
  if (slash != std::string::npos) {
    if (body.find('/', slash + 1) != std::string::npos) return false;
    bqual = body.size() - slash - 1;
    if (bqual == 0) return false;  // a '/' is printed only before a branch
    tid.erase(slash, 1);
  }
  otid.formatID = format;
  otid.bqual_length = static_cast<CORBA::Long>(bqual);
  set_tid(otid, tid.data(), tid.size());
  return true;
}

// The other form: 0xFORMAT:HEX:BQUAL_LENGTH.
bool hex_candidate(const std::string& text, CosTransactions::otid_t& otid) {
  if (text.size() < 13 || text.compare(0, 2, "0x") != 0 || text[10] != ':') return false;
  CORBA::Long format;
  if (!read_format(text.data() + 2, format)) return false;
  const std::size_t colon = text.find(':', 11);
  if (colon == std::string::npos || (colon - 11) % 2 != 0) return false;
  std::string bytes;
  for (std::size_t i = 11; i < colon; i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  const std::string length = text.substr(colon + 1);
  if (length.empty() || length.size() > 11) return false;
  long long bqual = 0;
  std::size_t i = length[0] == '-' ? 1 : 0;
  if (i == length.size()) return false;
  for (; i < length.size(); ++i) {
    if (length[i] < '0' || length[i] > '9') return false;
    bqual = bqual * 10 + (length[i] - '0');
  }
  if (length[0] == '-') bqual = -bqual;
  if (bqual < INT32_MIN || bqual > INT32_MAX) return false;
  otid.formatID = format;
  otid.bqual_length = static_cast<CORBA::Long>(bqual);
  set_tid(otid, bytes.data(), bytes.size());
  return true;
}

}  // namespace

namespace ZV_OTS_Vesk_OtidText {

std::vector<CosTransactions::otid_t> parse(const std::string& text) {
  std::vector<CosTransactions::otid_t> all;
  auto keep = [&](CosTransactions::otid_t& otid) {
    // Only what prints back as the same text: the reading above may
    // accept more than to_string makes (a "printable" tid of bytes that
    // print in hexadecimal, leading zeros, and the like).
    if (ZV_OTS_OTID::to_string(otid) != text) return;
    for (const CosTransactions::otid_t& o : all) {
      if (ZV_OTS_OTID::equals(o, otid)) return;
    }
    all.push_back(otid);
  };
  CosTransactions::otid_t otid;
  if (printable_candidate(text, kDefaultFormatId, otid)) keep(otid);
  // "...@0x%08x" ends the text of a printable tid of another formatID.
  if (text.size() >= 11 && text.compare(text.size() - 11, 3, "@0x") == 0) {
    CORBA::Long format;
    if (read_format(text.data() + text.size() - 8, format) &&
        printable_candidate(text.substr(0, text.size() - 11), format, otid)) {
      keep(otid);
    }
  }
  if (hex_candidate(text, otid)) keep(otid);
  return all;
}

}  // namespace ZV_OTS_Vesk_OtidText
