// The network addresses that an object reference publishes.
#ifndef ZV_SERVER_IOR_ADDRESSES_H
#define ZV_SERVER_IOR_ADDRESSES_H

#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

namespace ZV_Server {

struct TcpAddress {
  std::string host;
  CORBA::UShort port = 0;
  bool tls = false;  // a TLS port (giop:ssl) rather than a plain one
};

// The IIOP addresses of `obj`: each profile's main address, then its
// alternate addresses, in IOR order, without repetitions. Empty for a nil or
// local reference.
std::vector<TcpAddress> iiop_addresses(CORBA::Object_ptr obj);

// The TLS addresses of `obj`: each IIOP profile's host with the port of its
// TAG_SSL_SEC_TRANS component, in IOR order, without repetitions. Empty
// for a nil or local reference and for one without TLS.
std::vector<TcpAddress> tls_addresses(CORBA::Object_ptr obj);

// "giop:tcp:HOST:PORT", or "giop:ssl:HOST:PORT" for a TLS address, for `a`
// (IPv6 hosts in brackets).
std::string endpoint_text(const TcpAddress& a);

// "corbaloc::HOST:PORT/KEY", or "corbaloc:ssliop:HOST:PORT/KEY" for a TLS
// address, for `a`.
std::string corbaloc_text(const TcpAddress& a, const std::string& key);

}  // namespace ZV_Server

#endif
