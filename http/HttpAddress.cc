/*
 * Turns HOST:PORT text into a checked numeric host and port, and those back into a socket address
 * or text. parse lets through just hosts that inet_pton accepts for their family, so for a parsed
 * address sockaddr can convert m_host again without testing the result. m_ipv6 selects the family
 * in the later conversions.
 */
#include "http/HttpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

ZV_OTS_Vesk_HttpAddress ZV_OTS_Vesk_HttpAddress::parse(const std::string& text) {
  ZV_OTS_Vesk_HttpAddress a;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw Invalid(text + ": expected [IPV6]:PORT");
    }
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    a.m_host = text.substr(1, close - 1);
    a.m_ipv6 = true;
    port = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.m_host.c_str(), &v6) != 1) {
      throw Invalid(text + ": not a numeric IPv6 address");
    }
  } else {
    // An IPv6 text without brackets, such as "::1:80", splits at its last colon and then fails the
    // IPv4 check.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw Invalid(text + ": expected HOST:PORT");
    a.m_host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.m_host == "localhost") a.m_host = "127.0.0.1";
    in_addr v4{};
    if (inet_pton(AF_INET, a.m_host.c_str(), &v4) != 1) {
      throw Invalid(text + ": HOST must be a numeric IPv4 address, localhost or [IPv6]");
    }
  }
  // The length and digit tests come before stoul, so it sees 99999 at most and cannot throw.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    throw Invalid(text + ": PORT must be a number from 0 to 65535");
  }
  a.m_port = static_cast<std::uint16_t>(std::stoul(port));
  return a;
}

bool ZV_OTS_Vesk_HttpAddress::is_loopback() const {
  if (m_ipv6) {
    in6_addr v6{};
    return inet_pton(AF_INET6, m_host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, m_host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

sockaddr_storage ZV_OTS_Vesk_HttpAddress::sockaddr(socklen_t& length) const {
  sockaddr_storage s{};
  if (m_ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(m_port);
    inet_pton(AF_INET6, m_host.c_str(), &a->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(m_port);
    inet_pton(AF_INET, m_host.c_str(), &a->sin_addr);
    length = sizeof(sockaddr_in);
  }
  return s;
}

std::string ZV_OTS_Vesk_HttpAddress::text(std::uint16_t port) const {
  return (m_ipv6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(port);
}
