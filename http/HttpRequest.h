// ZV_OTS_Vesk_HttpRequest: the head of one HTTP/1.x request, read from the
// bytes a connection has received so far, with bounded cost: the head
// (request line and header fields) may take at most a given number of
// bytes and fields, and nothing of a body is accepted (the endpoint serves
// GET and HEAD only).
//
// The Host field's form is checked here, its meaning by the server: a value
// that is neither empty, HOST nor HOST:PORT is malformed (400). HOST is a
// bracketed numeric IPv6 address or a name of the characters a URI allows
// in a host name (letters, digits, "-._~!$&'()*+,;=" and "%"); PORT is one
// to five digits, at most 65535. So "[::1].evil.example", "[::1]x", "[::1]:",
// "[::1]:12ab", "[::1", "127.0.0.1:" and "user@127.0.0.1" are malformed,
// while "evil.example" is a well-formed Host that the server refuses (421).
#ifndef ZV_HTTP_HTTP_REQUEST_H
#define ZV_HTTP_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <string_view>

struct ZV_OTS_Vesk_HttpRequest {
  std::string method;  // as sent: GET, HEAD, ...
  std::string path;    // percent-decoded, without the query
  std::string host;       // the Host field as sent, "" if none
  std::string host_name;  // its HOST: without the port, an IPv6 address without brackets
  int minor_version = 1;  // HTTP/1.minor
  bool keep_alive = true;

  // The outcome of parse().
  enum class Result {
    incomplete,  // no whole head yet, and within the limit
    complete,    // a request: `consumed` bytes of the input were its head
    bad,         // malformed: answer `status` and close
  };
  struct Parse {
    Result result = Result::incomplete;
    std::size_t consumed = 0;
    int status = 0;  // for bad: 400, 414, 431, 501, 505
  };

  // Reads one head from the start of `input` into `request`. `max_head` bounds
  // the head's size in bytes, `max_fields` its header fields. A head that
  // exceeds a bound is bad (414 while the request line has not ended, else
  // 431), without waiting for more input. A malformed Host is bad (400).
  static Parse parse(std::string_view input, ZV_OTS_Vesk_HttpRequest& request,
                     std::size_t max_head, std::size_t max_fields);
};

#endif
