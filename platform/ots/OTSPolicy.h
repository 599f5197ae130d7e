// The OMG transaction-service policy (OTS policy, type 56) and its IOR
// component TAG_OTS_POLICY (31).
//
// omniORB's create_policy refuses type 56. After install_policy_support(),
// ORB::create_policy(56, any holding an unsigned short) returns an
// OTSPolicy; a POA created with it keeps it, and every object reference that
// POA makes carries a TAG_OTS_POLICY component holding the value, as other
// ORBs' transaction services expect.
#ifndef ZV_OTS_OTS_POLICY_H
#define ZV_OTS_OTS_POLICY_H

#include <omniORB4/CORBA.h>

namespace ZV_OTS {

constexpr CORBA::PolicyType OTS_POLICY_TYPE = 56;
constexpr CORBA::ULong TAG_OTS_POLICY = 31;
constexpr CORBA::UShort REQUIRES = 1;
constexpr CORBA::UShort FORBIDS = 2;
constexpr CORBA::UShort ADAPTS = 3;

class OTSPolicy : public CORBA::Policy {
 public:
  // `value` is REQUIRES, FORBIDS or ADAPTS.
  explicit OTSPolicy(CORBA::UShort value);
  ~OTSPolicy() override;

  CORBA::UShort value() const { return m_value; }

  // A new policy object with the same value (caller owns it).
  CORBA::Policy_ptr copy() override;

  // `policy` as an OTSPolicy (not duplicated), or null when it is not one.
  static OTSPolicy* _downcast(CORBA::Policy_ptr policy);

 private:
  const CORBA::UShort m_value;
};

// The OTS policy value of `policies` (a POA's policy list), or 0 when the
// list holds none.
CORBA::UShort ots_policy_value(const CORBA::PolicyList& policies);

// Adds the createPolicy and encodeIOR interceptors to omniORB. Called once
// after omniORB's ORB_init, before the first object reference is made;
// remove_policy_support() undoes it before omniORB is destroyed.
void install_policy_support();
void remove_policy_support();

// Reads the TAG_OTS_POLICY component of `obj`'s first IIOP profile that has
// one. Returns false (leaving `value`) when the reference carries none or is
// nil or local.
bool read_ots_policy_component(CORBA::Object_ptr obj, CORBA::UShort& value);

}  // namespace ZV_OTS

#endif
