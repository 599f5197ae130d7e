/*
 * Collects the host and port pairs that an object reference publishes and turns single ones into
 * endpoint or corbaloc text. Both collectors return an empty list for nil and pseudo references,
 * then pass a callback to one shared walk over the IIOP profiles. The walk decodes each profile,
 * the callback picks out the component tag it wants, and a common helper drops repeats and zero
 * ports. The text functions work on the resulting values alone and need no ORB.
 */
#include "server/IorAddresses.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include <algorithm>

namespace ZV_Server {

namespace {

constexpr CORBA::ULong kTagAlternateIiopAddress = 3;
constexpr CORBA::ULong kTagSslSecTrans = 20;

// A colon in the host means an IPv6 literal, whose own colons would run into the port separator:
// "::1" with port 2809 has to come out as "[::1]:2809".
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

namespace {

// Calls `each` with the body of every IIOP profile of `obj` (not nil, not
// local), in IOR order.
template <class Each>
void for_each_iiop_profile(CORBA::Object_ptr obj, Each each) {
  // The IOR comes back as a counted reference, so it must be released exactly once on either way
  // out; decoding a malformed profile or component can throw.
  omniIOR* ior = obj->_PR_getobj()->_getIOR();
  try {
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong k = 0; k < profiles.length(); ++k) {
      if (profiles[k].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[k], body);
      each(body);
    }
  } catch (...) {
    ior->release();
    throw;
  }
  ior->release();
}

// Adds `a` to `out` unless it is there already or has no port.
void add_once(std::vector<TcpAddress>& out, const TcpAddress& a) {
  // The tls flag is not compared. That is enough because each caller fills its list with one kind
  // of address only.
  const bool seen = std::any_of(out.begin(), out.end(), [&](const TcpAddress& b) {
    return b.host == a.host && b.port == a.port;
  });
  if (!seen && a.port != 0) out.push_back(a);
}

}  // namespace

std::vector<TcpAddress> iiop_addresses(CORBA::Object_ptr obj) {
  std::vector<TcpAddress> out;
  if (CORBA::is_nil(obj) || obj->_NP_is_pseudo()) return out;
  for_each_iiop_profile(obj, [&out](const IIOP::ProfileBody& body) {
    add_once(out, TcpAddress{body.address.host.in(), body.address.port});
    for (CORBA::ULong c = 0; c < body.components.length(); ++c) {
      const IOP::TaggedComponent& comp = body.components[c];
      if (comp.tag != kTagAlternateIiopAddress) continue;
      // The component holds a CDR encapsulation: the stream takes the byte order from the first
      // octet, and host and port must then be read in this order.
      cdrEncapsulationStream e(comp.component_data.get_buffer(), comp.component_data.length(), 1);
      CORBA::String_var host = e.unmarshalRawString();
      CORBA::UShort port;
      port <<= e;
      add_once(out, TcpAddress{host.in(), port});
    }
  });
  return out;
}

std::vector<TcpAddress> tls_addresses(CORBA::Object_ptr obj) {
  std::vector<TcpAddress> out;
  if (CORBA::is_nil(obj) || obj->_NP_is_pseudo()) return out;
  for_each_iiop_profile(obj, [&out](const IIOP::ProfileBody& body) {
    for (CORBA::ULong c = 0; c < body.components.length(); ++c) {
      const IOP::TaggedComponent& comp = body.components[c];
      if (comp.tag != kTagSslSecTrans) continue;
      // SSLIOP::SSL: target_supports, target_requires, port.
      cdrEncapsulationStream e(comp.component_data.get_buffer(), comp.component_data.length(), 1);
      // The first two values are read only to advance the stream to the port.
      CORBA::UShort supported, required, port;
      supported <<= e;
      required <<= e;
      port <<= e;
      // This component carries no host, so the profile's own host is paired with the TLS port.
      add_once(out, TcpAddress{body.address.host.in(), port, true});
    }
  });
  return out;
}

std::string endpoint_text(const TcpAddress& a) {
  return std::string(a.tls ? "giop:ssl:" : "giop:tcp:") + bracketed(a.host) + ":" +
         std::to_string(a.port);
}

std::string corbaloc_text(const TcpAddress& a, const std::string& key) {
  return std::string(a.tls ? "corbaloc:ssliop:" : "corbaloc::") + bracketed(a.host) + ":" +
         std::to_string(a.port) + "/" + key;
}

}  // namespace ZV_Server
