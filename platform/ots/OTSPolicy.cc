/*
 * Carries a transaction policy value from policy creation into object references and back out of
 * them. create_policy turns the caller's any into an OTSPolicy; encode_ior later looks for it in a
 * POA's policy list through ots_policy_value and writes it as a tagged component.
 * read_ots_policy_component does the reverse for a reference in hand. Both interceptors take
 * effect only between install_policy_support and remove_policy_support.
 */
#include "platform/ots/OTSPolicy.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniInterceptors.h>
#include <omniORB4/omniObjRef.h>

namespace ZV_OTS {

OTSPolicy::OTSPolicy(CORBA::UShort value) : CORBA::Policy(OTS_POLICY_TYPE), m_value(value) {}

OTSPolicy::~OTSPolicy() = default;

CORBA::Policy_ptr OTSPolicy::copy() { return new OTSPolicy(m_value); }

OTSPolicy* OTSPolicy::_downcast(CORBA::Policy_ptr policy) {
  return policy ? dynamic_cast<OTSPolicy*>(policy) : nullptr;
}

// The first OTSPolicy in the list wins. 0 can mean none because create_policy accepts only 1, 2
// and 3.
CORBA::UShort ots_policy_value(const CORBA::PolicyList& policies) {
  for (CORBA::ULong i = 0; i < policies.length(); ++i) {
    if (OTSPolicy* p = OTSPolicy::_downcast(policies[i])) return p->value();
  }
  return 0;
}

namespace {

CORBA::Boolean create_policy(omni::omniInterceptors::createPolicy_T::info_T& info) {
  // Returning true passes other policy types on to the next interceptor; false, at the end, says
  // that this one has made the policy.
  if (info.type != OTS_POLICY_TYPE) return true;
  CORBA::UShort value = 0;
  // The extraction fails unless the any holds exactly an unsigned short, so a long holding 1 is
  // refused as a bad type, not a bad value.
  if (!(info.value >>= value)) throw CORBA::PolicyError(CORBA::BAD_POLICY_TYPE);
  if (value != REQUIRES && value != FORBIDS && value != ADAPTS) {
    throw CORBA::PolicyError(CORBA::BAD_POLICY_VALUE);
  }
  info.policy = new OTSPolicy(value);
  return false;
}

// Runs with omniORB's internal lock held: only local work here.
CORBA::Boolean encode_ior(omni::omniInterceptors::encodeIOR_T::info_T& info) {
  if (!info.hints.policies) return true;
  const CORBA::UShort value = ots_policy_value(*info.hints.policies);
  if (value == 0) return true;
  IOP::TaggedComponent& c = omniIOR::newIIOPtaggedComponent(info.iiop.components);
  c.tag = TAG_OTS_POLICY;
  // The component is a CDR encapsulation: a byte-order octet, padding to a 2-byte boundary, then
  // the value. ADAPTS (3) on a little-endian host gives the bytes 1, 0, 3, 0. The second argument
  // clears the buffer, so the padding byte is zero.
  cdrEncapsulationStream s(CORBA::ULong(0), CORBA::Boolean(1));
  value >>= s;
  s.setOctetSeq(c.component_data);
  return true;
}

}  // namespace

void install_policy_support() {
  omni::omniInterceptors* i = omniORB::getInterceptors();
  i->createPolicy.add(create_policy);
  i->encodeIOR.add(encode_ior);
}

void remove_policy_support() {
  omni::omniInterceptors* i = omniORB::getInterceptors();
  i->createPolicy.remove(create_policy);
  i->encodeIOR.remove(encode_ior);
}

bool read_ots_policy_component(CORBA::Object_ptr obj, CORBA::UShort& value) {
  if (CORBA::is_nil(obj) || obj->_NP_is_pseudo()) return false;
  // _getIOR returns a counted reference, which is why both the normal path and the catch block
  // release it.
  omniIOR* ior = obj->_PR_getobj()->_getIOR();
  bool found = false;
  try {
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong k = 0; k < profiles.length() && !found; ++k) {
      if (profiles[k].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[k], body);
      for (CORBA::ULong c = 0; c < body.components.length(); ++c) {
        const IOP::TaggedComponent& comp = body.components[c];
        if (comp.tag != TAG_OTS_POLICY) continue;
        cdrEncapsulationStream e(comp.component_data.get_buffer(),
                                 comp.component_data.length(), 1);
        CORBA::UShort v;
        // Decoding goes into a local first, so a malformed component throws without having touched
        // the caller's value.
        v <<= e;
        value = v;
        found = true;
        break;
      }
    }
  } catch (...) {
    ior->release();
    throw;
  }
  ior->release();
  return found;
}

}  // namespace ZV_OTS
