// The OTS policy (type 56) and the TAG_OTS_POLICY component (31) that it puts
// into the object references of a POA created with it.
#include <gtest/gtest.h>

#include <CosTransactions.hh>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ots/OTSPolicy.h"
#include "tests/support/TestOrb.h"

namespace {

using ZV_Test::TestOrb;

// The tests need an object to make references to, not a working transaction, so both operations
// can answer nil.
class PlainControl : public virtual POA_CosTransactions::Control {
 public:
  CosTransactions::Terminator_ptr get_terminator() override {
    return CosTransactions::Terminator::_nil();
  }
  CosTransactions::Coordinator_ptr get_coordinator() override {
    return CosTransactions::Coordinator::_nil();
  }
};

// Reads CDR from an encapsulation: its first octet gives the byte order and
// alignment counts from that octet.
class Encapsulation {
 public:
  // The order octet has to be read before any number, because number() depends on m_little.
  // Reading it also leaves m_pos at 1, so the octet counts towards alignment. Empty input throws
  // std::out_of_range here.
  explicit Encapsulation(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {
    m_little = octet() != 0;
  }

  std::uint8_t octet() {
    need(1);
    return m_bytes[m_pos++];
  }
  std::uint16_t ushort() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t ulong() { return static_cast<std::uint32_t>(number(4)); }
  // The length is checked before the iterators are formed, so one that is too large throws instead
  // of reading past the end. The result is a copy, and an Encapsulation built from it counts
  // alignment from its own first octet.
  std::vector<std::uint8_t> octets() {
    const std::uint32_t n = ulong();
    need(n);
    std::vector<std::uint8_t> out(m_bytes.begin() + m_pos, m_bytes.begin() + m_pos + n);
    m_pos += n;
    return out;
  }
  std::string string() {
    std::vector<std::uint8_t> raw = octets();  // with its terminating zero
    // A length of 0 has no terminating zero to drop, and stepping back from the end would then
    // leave the range.
    return std::string(raw.begin(), raw.end() - (raw.empty() ? 0 : 1));
  }

 private:
  void need(std::size_t n) const {
    if (m_pos + n > m_bytes.size()) throw std::out_of_range("encapsulation too short");
  }
  // Alignment comes first: at position 5 a four-octet number starts at (5 + 3) / 4 * 4 = 8, and
  // the octets between are skipped. The octets 01 00 then read as 1 in little-endian order and as
  // 256 in big-endian order.
  std::uint64_t number(std::size_t size) {
    m_pos = (m_pos + size - 1) / size * size;
    need(size);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t b = m_bytes[m_pos + i];
      v |= m_little ? b << (8 * i) : b << (8 * (size - 1 - i));
    }
    m_pos += size;
    return v;
  }

  std::vector<std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
  bool m_little = false;
};

// The value of the TAG_OTS_POLICY component of the first IIOP profile of a
// stringified IOR that has one, decoded from the string alone.
std::optional<std::uint16_t> ots_component_in(const std::string& ior) {
  if (ior.rfind("IOR:", 0) != 0) throw std::invalid_argument("not an IOR: " + ior);
  std::vector<std::uint8_t> bytes;
  // Every two hex digits after the four characters of "IOR:" make one octet. The result is itself
  // an encapsulation, with the byte order in its first octet.
  for (std::size_t i = 4; i + 1 < ior.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(ior.substr(i, 2), nullptr, 16)));
  }
  Encapsulation top(std::move(bytes));
  top.string();  // type id
  for (std::uint32_t profiles = top.ulong(); profiles > 0; --profiles) {
    const std::uint32_t tag = top.ulong();
    // The data is taken before the tag is tested, so that `top` already stands at the next profile
    // when this one is skipped.
    Encapsulation profile(top.octets());
    if (tag != 0) continue;  // TAG_INTERNET_IOP
    const std::uint8_t major = profile.octet();
    const std::uint8_t minor = profile.octet();
    if (major != 1 || minor < 1) continue;  // IIOP 1.0 has no components
    // CDR has no index, so the fields ahead of the component list must be read in their order just
    // to get past them.
    profile.string();  // host
    profile.ushort();  // port
    profile.octets();  // object key
    for (std::uint32_t components = profile.ulong(); components > 0; --components) {
      const std::uint32_t component_tag = profile.ulong();
      std::vector<std::uint8_t> data = profile.octets();
      // The component data is an encapsulation of its own: octet 0 is the byte order, octet 1 is
      // padding, and the value is in octets 2 and 3.
      if (component_tag == 31) return Encapsulation(std::move(data)).ushort();
    }
  }
  return std::nullopt;
}

// The caller owns the returned policy. A refused value leaves as the CORBA::PolicyError that
// create_policy throws.
CORBA::Policy_ptr ots_policy(CORBA::ORB_ptr orb, CORBA::UShort value) {
  CORBA::Any any;
  any <<= value;
  return orb->create_policy(ZV_OTS::OTS_POLICY_TYPE, any);
}

TEST(OTSPolicy, CreatePolicyMakesTheOtsPolicyForEachValidValue) {
  TestOrb orb;
  for (CORBA::UShort value : {ZV_OTS::REQUIRES, ZV_OTS::FORBIDS, ZV_OTS::ADAPTS}) {
    SCOPED_TRACE(value);
    CORBA::Policy_var policy = ots_policy(orb.orb(), value);
    EXPECT_EQ(policy->policy_type(), 56u);
    ZV_OTS::OTSPolicy* ots = ZV_OTS::OTSPolicy::_downcast(policy.in());
    ASSERT_NE(ots, nullptr);
    EXPECT_EQ(ots->value(), value);
    // The copy must still downcast to OTSPolicy and keep its value, not merely report the same
    // policy type.
    CORBA::Policy_var copy = policy->copy();
    ASSERT_NE(ZV_OTS::OTSPolicy::_downcast(copy.in()), nullptr);
    EXPECT_EQ(ZV_OTS::OTSPolicy::_downcast(copy.in())->value(), value);
  }
}

TEST(OTSPolicy, CreatePolicyRefusesABadValue) {
  TestOrb orb;
  struct Case {
    const char* label;
    CORBA::PolicyType type;
    std::function<void(CORBA::Any&)> fill;
    std::optional<CORBA::PolicyErrorCode> reason;  // nothing: any reason
  };
  // A UShort outside the valid values is a bad value, while an Any holding something else, or
  // nothing, is a bad type. The long 3 shows that the type inside the Any matters, not just the
  // number.
  const Case cases[] = {
      {"zero", 56, [](CORBA::Any& a) { a <<= CORBA::UShort(0); }, CORBA::BAD_POLICY_VALUE},
      {"four", 56, [](CORBA::Any& a) { a <<= CORBA::UShort(4); }, CORBA::BAD_POLICY_VALUE},
      {"a long", 56, [](CORBA::Any& a) { a <<= CORBA::Long(3); }, CORBA::BAD_POLICY_TYPE},
      {"empty", 56, [](CORBA::Any&) {}, CORBA::BAD_POLICY_TYPE},
      // Other policy types are left to omniORB.
      {"type 57", 57, [](CORBA::Any& a) { a <<= CORBA::UShort(3); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CORBA::Any any;
    c.fill(any);
    // PolicyError is the one exception caught, so a different one fails the test even where any
    // reason will do.
    try {
      CORBA::Policy_var policy = orb.orb()->create_policy(c.type, any);
      ADD_FAILURE() << "accepted";
    } catch (const CORBA::PolicyError& e) {
      if (c.reason) {
        EXPECT_EQ(e.reason, *c.reason);
      }
    }
  }
}

// A reference made by a new POA under `parent`, with or without the policy.
struct MadeReference {
  std::string ior;
  CORBA::Object_var ref;
};

MadeReference reference_from_poa(TestOrb& orb, PortableServer::POA_ptr parent, const char* name,
                                 std::optional<CORBA::UShort> value) {
  CORBA::PolicyList policies;
  if (value) {
    policies.length(1);
    // The sequence element takes over the new policy and releases it with the list.
    policies[0] = ots_policy(orb.orb(), *value);
  }
  PortableServer::POA_var poa =
      parent->create_POA(name, PortableServer::POAManager::_nil(), policies);
  // With a nil manager, create_POA gives the POA a new manager of its own, which starts in the
  // holding state. Requests to the object would wait until it is activated.
  PortableServer::POAManager_var(poa->the_POAManager())->activate();
  // The POA holds its own reference to the servant once it is activated, so the object outlives
  // this variable.
  PortableServer::Servant_var<PlainControl> servant = new PlainControl;
  PortableServer::ObjectId_var id = poa->activate_object(servant.in());
  MadeReference made;
  made.ref = poa->id_to_reference(id.in());
  CORBA::String_var text = orb.orb()->object_to_string(made.ref.in());
  made.ior = text.in();
  return made;
}

TEST(OTSPolicy, ReferencesOfAPoaWithThePolicyCarryTheComponent) {
  TestOrb first;
  TestOrb::Options second_options;
  second_options.id = "second";
  TestOrb second(second_options);  // its root POA is a child POA of the first's
  // The counter runs on across both ORBs so that no two POAs share a name, since create_POA
  // refuses a name already used under the same parent.
  int n = 0;
  for (TestOrb* orb : {&first, &second}) {
    for (std::optional<CORBA::UShort> value :
         {std::optional<CORBA::UShort>(ZV_OTS::ADAPTS), std::optional<CORBA::UShort>(ZV_OTS::REQUIRES),
          std::optional<CORBA::UShort>(ZV_OTS::FORBIDS), std::optional<CORBA::UShort>()}) {
      const std::string name = "poa" + std::to_string(++n);
      SCOPED_TRACE(name + (value ? " with " + std::to_string(*value) : " without the policy"));
      MadeReference made = reference_from_poa(*orb, orb->root_poa(), name.c_str(), value);
      // The string is decoded here without the platform's help, so this checks what was written
      // separately from read_ots_policy_component below.
      EXPECT_EQ(ots_component_in(made.ior), value) << made.ior;

      CORBA::UShort read = 0;
      EXPECT_EQ(ZV_OTS::read_ots_policy_component(made.ref.in(), read), value.has_value());
      if (value) {
        EXPECT_EQ(read, *value);
      }
      // The component travels with the reference.
      CORBA::Object_var elsewhere = second.orb()->string_to_object(made.ior.c_str());
      // Cleared so that the value from the first read cannot pass for the second.
      read = 0;
      EXPECT_EQ(ZV_OTS::read_ots_policy_component(elsewhere.in(), read), value.has_value());
      if (value) {
        EXPECT_EQ(read, *value);
      }
    }
  }
  // The root POAs themselves carry none.
  PortableServer::Servant_var<PlainControl> servant = new PlainControl;
  CORBA::Object_var plain = first.activate(servant.in());
  CORBA::String_var text = first.orb()->object_to_string(plain.in());
  EXPECT_EQ(ots_component_in(text.in()), std::nullopt);
}

TEST(OTSPolicy, ReadComponentIsFalseForNilAndLocalObjects) {
  TestOrb orb;
  // A value that is no policy, to show that a false result leaves the output argument untouched.
  CORBA::UShort value = 77;
  EXPECT_FALSE(ZV_OTS::read_ots_policy_component(CORBA::Object::_nil(), value));
  EXPECT_FALSE(ZV_OTS::read_ots_policy_component(orb.root_poa(), value));
  EXPECT_EQ(value, 77);
}

TEST(OTSPolicy, OtsPolicyValueFindsThePolicyInAList) {
  TestOrb orb;
  PortableServer::POA_ptr root = orb.root_poa();
  CORBA::PolicyList list;
  list.length(2);
  // The OTS policy comes second, so the search has to get past a policy of another type.
  list[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  list[1] = ots_policy(orb.orb(), ZV_OTS::FORBIDS);
  EXPECT_EQ(ZV_OTS::ots_policy_value(list), ZV_OTS::FORBIDS);
  // Shortening the list drops the OTS policy. The result 0 can stand for "none" because
  // create_policy refuses 0 as a value.
  list.length(1);
  EXPECT_EQ(ZV_OTS::ots_policy_value(list), 0);
}

}  // namespace
