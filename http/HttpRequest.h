// ZV_OTS_Vesk_HttpRequest: the head of one HTTP/1.x request, read from the
// bytes a connection has received so far, with bounded cost: the head
// (request line and header fields) may take at most a given number of
// bytes and fields, and nothing of a body is accepted (the endpoint serves
// GET and HEAD only).
#ifndef ZV_HTTP_HTTP_REQUEST_H
#define ZV_HTTP_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <string_view>

struct ZV_OTS_Vesk_HttpRequest {
  std::string method;  // as sent: GET, HEAD, ...
  std::string path;    // percent-decoded, without the query
  std::string host;    // the Host field, "" if none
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
  // 431), without waiting for more input.
  static Parse parse(std::string_view input, ZV_OTS_Vesk_HttpRequest& request,
                     std::size_t max_head, std::size_t max_fields);
};

#endif
