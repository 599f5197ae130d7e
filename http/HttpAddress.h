// ZV_OTS_Vesk_HttpAddress: the HOST:PORT an HTTP endpoint listens on, read
// from a setting or the command line. HOST is a numeric IPv4 address,
// "localhost" (127.0.0.1) or a bracketed numeric IPv6 address; no name is
// looked up. PORT is 0 (any free port) to 65535.
#ifndef ZV_HTTP_HTTP_ADDRESS_H
#define ZV_HTTP_HTTP_ADDRESS_H

#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

class ZV_OTS_Vesk_HttpAddress {
 public:
  // A text that is not such an address; what() names it and says why.
  class Invalid : public std::invalid_argument {
   public:
    using std::invalid_argument::invalid_argument;
  };

  // Parses `text`; throws Invalid.
  static ZV_OTS_Vesk_HttpAddress parse(const std::string& text);

  // Whether only this host can reach the address (127.0.0.0/8 or ::1).
  bool is_loopback() const;
  // The socket address; `length` gets its size.
  sockaddr_storage sockaddr(socklen_t& length) const;
  const std::string& host() const { return m_host; }  // numeric, without brackets
  bool is_ipv6() const { return m_ipv6; }
  std::uint16_t port() const { return m_port; }
  // HOST:PORT, with brackets for IPv6, and `port` in place of the parsed one.
  std::string text(std::uint16_t port) const;

 private:
  std::string m_host;
  bool m_ipv6 = false;
  std::uint16_t m_port = 0;
};

#endif
