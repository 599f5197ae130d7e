// Object keys of transactions against a client that knows another
// client's otid: a key built from it reaches nothing, keys never repeat,
// and the part of a key that cannot be told from the otid never shows in
// an event.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;
using Octets = std::string;

constexpr std::size_t kTagSize = 16;
constexpr const char* kGone = "OBJECT_NOT_EXIST 0x4f4d0001 COMPLETED_NO";

// The object key of `obj`'s first IIOP profile.
Octets object_key(CORBA::Object_ptr obj) {
  omniIOR* ior = obj->_PR_getobj()->_getIOR();
  Octets key;
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong k = 0; k < profiles.length() && key.empty(); ++k) {
    if (profiles[k].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[k], body);
    key.assign(reinterpret_cast<const char*>(body.object_key.get_buffer()),
               body.object_key.length());
  }
  ior->release();
  return key;
}

Octets tid_of(CosTransactions::Coordinator_ptr coord) {
  CosTransactions::PropagationContext_var ctx = coord->get_txcontext();
  const CosTransactions::otid_t& otid = ctx->current.otid;
  return Octets(reinterpret_cast<const char*>(otid.tid.get_buffer()), otid.tid.length());
}

std::string hex(const Octets& octets, const char* digits) {
  std::string out;
  for (unsigned char c : octets) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A reference to `key` at the daemon's address, as a client can write one.
CORBA::Object_ptr at_key(TestOrb& orb, const std::string& server_ior, const Octets& key) {
  CORBA::Object_var server = orb.resolve(server_ior);
  omniIOR* ior = server->_PR_getobj()->_getIOR();
  IIOP::ProfileBody body;
  IIOP::unmarshalProfile(ior->iopProfiles()[0], body);
  ior->release();
  std::string url = "corbaloc::127.0.0.1:" + std::to_string(body.address.port) + "/";
  for (unsigned char c : key) {
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02x", c);
    url += escaped;
  }
  return orb.orb()->string_to_object(url.c_str());
}

class ObjectKeys : public ServiceFixture {
 protected:
  void SetUp() override { start_service(); }
};

TEST_F(ObjectKeys, AKeyBuiltFromAnOtidReachesNothing) {
  CosTransactions::Control_var victim = factory()->create(0);
  CosTransactions::Coordinator_var victim_coord = victim->get_coordinator();
  CosTransactions::Resource_var r = resource("victim.r");
  CosTransactions::RecoveryCoordinator_var rc = victim_coord->register_resource(r.in());

  // The attacker has a transaction of its own and the victim's otid, as
  // any propagation context or event shows it.
  CosTransactions::Control_var mine = factory()->create(0);
  CosTransactions::Coordinator_var my_coord = mine->get_coordinator();
  const Octets my_key = object_key(my_coord.in());
  const Octets my_tid = tid_of(my_coord.in());
  const Octets victim_tid = tid_of(victim_coord.in());
  ASSERT_EQ(my_key.size(), my_key.rfind(my_tid) + my_tid.size() + kTagSize);
  const Octets poa_part = my_key.substr(0, my_key.size() - my_tid.size() - kTagSize);
  const Octets my_tag = my_key.substr(my_key.size() - kTagSize);

  const struct {
    const char* name;
    Octets key;
  } forged[] = {
      {"prefix and tid", poa_part + victim_tid},
      {"prefix, tid and the attacker's tag", poa_part + victim_tid + my_tag},
      {"prefix, tid and zeros", poa_part + victim_tid + Octets(kTagSize, '\0')},
  };
  for (const auto& f : forged) {
    CORBA::Object_var obj = at_key(client(), server().ior(), f.key);
    CosTransactions::Control_var c = CosTransactions::Control::_unchecked_narrow(obj.in());
    CosTransactions::Terminator_var t = CosTransactions::Terminator::_unchecked_narrow(obj.in());
    EXPECT_EQ(outcome([&] { CosTransactions::Terminator_var got = c->get_terminator(); }), kGone)
        << f.name;
    EXPECT_EQ(outcome([&] { t->rollback(); }), kGone) << f.name;
  }
  // The attacker's own key, written the same way, does reach its own
  // transaction: the forged ones failed for their key alone.
  CORBA::Object_var own = at_key(client(), server().ior(), my_key);
  CosTransactions::Coordinator_var own_coord = CosTransactions::Coordinator::_unchecked_narrow(own.in());
  EXPECT_TRUE(own_coord->is_same_transaction(my_coord.in()));

  CosTransactions::Terminator_var victim_term = victim->get_terminator();
  victim_term->commit(true);
  EXPECT_EQ(log().calls(), (std::vector<std::string>{"victim.r.commit_one_phase"}));
  CosTransactions::Terminator_var my_term = mine->get_terminator();
  my_term->rollback();
}

TEST_F(ObjectKeys, NeverRepeatAndTheirTagsStayOutOfTheEvents) {
  constexpr int kTransactions = 10000;
  std::set<Octets> keys;
  std::set<Octets> tags;
  for (int i = 0; i < kTransactions; ++i) {
    CosTransactions::Control_var c = factory()->create(0);
    const Octets key = object_key(c.in());
    keys.insert(key);
    tags.insert(key.substr(key.size() - kTagSize));
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kTransactions));
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kTransactions));
  // The shut-down rolls every one back: events 200, 202 and 203 for all.
  ASSERT_EQ(server().stop(SIGTERM), 0);
  std::ifstream in(server().events().path());
  std::stringstream text;
  text << in.rdbuf();
  const std::string events = text.str();
  ASSERT_GT(events.size(), static_cast<std::size_t>(kTransactions) * 100);
  // Every window of the events' text against the tags, raw and in hex of
  // either case.
  std::unordered_set<std::string> hidden;
  for (const Octets& tag : tags) {
    hidden.insert(tag);
    hidden.insert(hex(tag, "0123456789abcdef"));
  }
  const std::string lower = [&] {
    std::string l = events;
    for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return l;
  }();
  int shown = 0;
  for (const std::string* text : {&events, &lower}) {
    for (std::size_t width : {kTagSize, 2 * kTagSize}) {
      for (std::size_t at = 0; at + width <= text->size(); ++at) {
        if (hidden.count(text->substr(at, width))) ++shown;
      }
    }
  }
  EXPECT_EQ(shown, 0);
}

}  // namespace
