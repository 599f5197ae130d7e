/*
 * Turns the raw bytes at the start of a connection's input into one checked request head. parse
 * first looks for the end of the head within the size bound, and reads lines only once the whole
 * head is there. The request line then fills method, path and version, and the fields after it go
 * through the helpers above parse, which check the form of a Host value and decode the path. The
 * first violation ends parsing with a status.
 */
#include "http/HttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace {

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 0x7f may be.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// Sizes are compared first, as std::equal would otherwise read past a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false for a broken escape or an escaped NUL.
bool decode_path(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist: in "/%4" the escape is at 1 and 1 + 2 reaches the size 3, so it
    // fails.
    if (i + 2 >= in.size()) return false;
    const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    // Decoding is done once, and its output is not scanned again: "%2541" becomes "%41", not "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Checks the form of a Host field's value (see the header) and gives its
// HOST in `name`: brackets and port taken off. An empty value is well-formed
// (a client sends one for a target without a host), with an empty name.
bool split_host(std::string_view value, std::string& name) {
  std::string_view host = value, port;
  // Brackets are handled first because an IPv6 address has colons of its own. For "[::1]:8080",
  // close is 4, host "::1" and port "8080".
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;  // "[::1].evil.example", "[::1]x"
      port = rest.substr(1);
      if (port.empty()) return false;    // "[::1]:"
    }
    in6_addr v6{};
    // inet_pton needs a terminated string, hence the copy. Only its verdict counts; the binary
    // address is dropped.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    // Splits at the first colon, so "a:1:2" gives the port "1:2", which the digit test below
    // refuses.
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
      if (port.empty()) return false;  // "127.0.0.1:"
    }
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
        })) {
      return false;  // also a second colon, "@" or a space
    }
  }
  if (!port.empty()) {
    // The length test also protects stoul: five digits give at most 99999, which cannot overflow.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return false;
    }
    if (std::stoul(std::string(port)) > 65535) return false;
  }
  name.assign(host);
  return true;
}

}  // namespace

// Keeps no state between calls: after an incomplete result, call again with the same bytes plus
// the new ones. Pass a fresh request, since the host members are set only by a Host field, and
// ignore its contents after a bad result, as it may be partly filled.
ZV_OTS_Vesk_HttpRequest::Parse ZV_OTS_Vesk_HttpRequest::parse(std::string_view input,
                                                             ZV_OTS_Vesk_HttpRequest& request,
                                                             std::size_t max_head,
                                                             std::size_t max_fields) {
  Parse p;
  auto bad = [&](int status) {
    p.result = Result::bad;
    p.status = status;
    return p;
  };
  // Robustness: empty lines before a request line are skipped.
  std::size_t start = 0;
  while (start < input.size() && (input[start] == '\r' || input[start] == '\n')) ++start;
  // Skipped empty lines do not count against the bound: with start 2 and max_head 100 the window
  // is 102 bytes.
  const std::string_view window = input.substr(0, std::min(input.size(), max_head + start));
  const std::size_t line_end = window.find('\n', start);
  if (line_end == std::string_view::npos) {
    return window.size() - start >= max_head ? bad(414) : p;
  }
  std::size_t end = window.find("\r\n\r\n", start);
  // npos is kept as it is, because adding 4 would wrap it round to a small, plausible length.
  std::size_t head_len = end == std::string_view::npos ? end : end + 4;
  const std::size_t lf_end = window.find("\n\n", start);
  // Bare line feeds may end a head too. The earlier of the two endings wins, so that bytes after
  // the head are not taken into it.
  if (lf_end != std::string_view::npos && (head_len == std::string_view::npos || lf_end + 2 < head_len)) {
    head_len = lf_end + 2;
  }
  if (head_len == std::string_view::npos) {
    return window.size() - start >= max_head ? bad(431) : p;
  }

  std::string_view head = input.substr(start, head_len - start);
  std::size_t fields = 0;
  bool first = true;
  bool has_host = false;
  bool connection_close = false, connection_keep_alive = false;
  while (!head.empty()) {
    // The head ends in a line feed, so each search succeeds and nl + 1 cannot wrap.
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 && c != '\t') return bad(400);  // control characters, a bare CR
      if (u == 0x7f) return bad(400);
    }
    if (first) {
      first = false;
      // Exactly two spaces are allowed, so the three parts are unambiguous.
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return bad(400);
      }
      const std::string_view method = line.substr(0, sp1);
      const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
            return is_tchar(static_cast<unsigned char>(c));
          })) {
        return bad(400);
      }
      // The size is tested first, which keeps the indexes 5 to 7 in range.
      if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
          !std::isdigit(static_cast<unsigned char>(version[5])) ||
          !std::isdigit(static_cast<unsigned char>(version[7]))) {
        return bad(400);
      }
      // A well-formed version with another major number, such as HTTP/2.0, gets its own status;
      // any minor digit of 1 passes.
      if (version[5] != '1') return bad(505);
      request.minor_version = version[7] - '0';
      // Persistence is the default from HTTP/1.1 on; Connection may change it after the loop.
      request.keep_alive = request.minor_version >= 1;
      if (target.empty() || target[0] != '/') return bad(400);  // origin form only
      // Without a query q is npos and substr takes the whole target; "/a?b=1" gives "/a".
      const std::size_t q = target.find_first_of("?#");
      if (!decode_path(target.substr(0, q), request.path)) return bad(400);
      request.method.assign(method);
      continue;
    }
    if (++fields > max_fields) return bad(431);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad(400);
    const std::string_view name = line.substr(0, colon);
    // A folded continuation line fails as well, since its leading space would be part of the name.
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return is_tchar(static_cast<unsigned char>(c)); })) {
      return bad(400);  // also a space before the colon
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Host")) {
      // Even an identical second Host is refused, so there is never a choice between two values.
      if (has_host) return bad(400);
      has_host = true;
      if (!split_host(value, request.host_name)) return bad(400);
      request.host.assign(value);
    } else if (iequals(name, "Content-Length")) {
      // Compared as text, so "00" is refused too. Body bytes left in the input would be read as
      // the next request.
      if (value != "0") return bad(400);  // no body is read, so none may come
    } else if (iequals(name, "Transfer-Encoding")) {
      return bad(400);
    } else if (iequals(name, "Connection")) {
      // A list of options; only close and keep-alive matter.
      std::string_view rest = value;
      // For "keep-alive, Upgrade" the first round sets the flag and the second ignores the unknown
      // option. Flags add up over repeated Connection fields.
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view option = trim(rest.substr(0, comma));
        if (iequals(option, "close")) connection_close = true;
        if (iequals(option, "keep-alive")) connection_keep_alive = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (first) return bad(400);
  // Presence is what counts: an empty Host value satisfies this.
  if (request.minor_version >= 1 && !has_host) return bad(400);
  if (connection_close) request.keep_alive = false;
  if (request.minor_version == 0 && connection_keep_alive) request.keep_alive = true;
  p.result = Result::complete;
  // Counted from the start of the input, skipped empty lines included: two such bytes, a 14-byte
  // request line and its 4-byte ending give 20.
  p.consumed = head_len;
  return p;
}
