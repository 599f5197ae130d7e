// Identity, status and propagation-context queries of transactions of the
// real service, from a client in another process.
#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;

class Queries : public ServiceFixture {
 protected:
  void SetUp() override { start_service(); }
};

// The tid is a sequence of octets with no closing zero, so its length has to be passed along. The
// text includes the branch part at the end.
std::string tid_text(const CosTransactions::otid_t& otid) {
  return std::string(reinterpret_cast<const char*>(otid.tid.get_buffer()), otid.tid.length());
}

TEST_F(Queries, StatusIdentityAndRefusedOperations) {
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Terminator_var term = control->get_terminator();
  // Control, coordinator and terminator are references to one object. The narrowing to
  // RecoveryCoordinator further down builds on this too.
  EXPECT_TRUE(coord->_is_equivalent(control.in()));
  EXPECT_TRUE(term->_is_equivalent(control.in()));

  // The unmarked state has to come first, because rollback_only cannot be taken back. A top-level
  // transaction is its own top level and has no parent to differ from, so all three status queries
  // must agree in both states.
  for (bool marked : {false, true}) {
    if (marked) coord->rollback_only();
    const CosTransactions::Status s = coord->get_status();
    EXPECT_EQ(s, marked ? CosTransactions::StatusMarkedRollback : CosTransactions::StatusActive);
    EXPECT_EQ(coord->get_parent_status(), s);
    EXPECT_EQ(coord->get_top_level_status(), s);
  }
  EXPECT_TRUE(coord->is_top_level_transaction());
  // For a top-level transaction both hashes are of the same transaction. The next line checks that
  // asking again gives the same value, which a client needs if it uses the hash as a key.
  EXPECT_EQ(coord->hash_transaction(), coord->hash_top_level_tran());
  EXPECT_EQ(coord->hash_transaction(), coord->hash_transaction());

  CORBA::String_var name1 = coord->get_transaction_name();
  CORBA::String_var name2 = coord->get_transaction_name();
  EXPECT_STREQ(name1.in(), name2.in());
  // regex_match has to cover the whole name: a random (version 4) UUID in lower case, known by the
  // 4 that opens its third group and the 8, 9, a or b that opens its fourth, and then "/ZV".
  EXPECT_TRUE(std::regex_match(
      name1.in(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/ZV")))
      << name1.in();

  CosTransactions::Resource_var r = resource("r");
  EXPECT_EQ(outcome([&] { coord->create_subtransaction(); }), "SubtransactionsUnavailable");
  EXPECT_EQ(outcome([&] {
              // The nil reference is not what is refused: the answer is NotSubtransaction and not
              // BAD_PARAM, so it depends on the transaction and not on the argument.
              coord->register_subtran_aware(CosTransactions::SubtransactionAwareResource::_nil());
            }),
            "NotSubtransaction");
  CosTransactions::RecoveryCoordinator_var rc =
      CosTransactions::RecoveryCoordinator::_narrow(control.in());
  // No resource has been prepared, so there is nothing to replay. r is never registered and serves
  // only as an argument.
  EXPECT_EQ(outcome([&] { rc->replay_completion(r.in()); }), "NotPrepared");
  term->rollback();
}

TEST_F(Queries, SameTransactionAndItsCompanions) {
  CosTransactions::Control_var a = factory()->create(0);
  CosTransactions::Control_var b = factory()->create(0);
  CosTransactions::Coordinator_var ca = a->get_coordinator();
  CosTransactions::Coordinator_var cb = b->get_coordinator();
  using Coord = CosTransactions::Coordinator_ptr;
  using Test = CORBA::Boolean (*)(Coord, Coord);
  // Lambdas without captures turn into plain function pointers, so one loop can serve four
  // queries. Between top-level transactions each relation holds for a transaction and itself, and
  // for no other pair tested here.
  const std::pair<const char*, Test> tests[] = {
      {"same", [](Coord a, Coord b) { return a->is_same_transaction(b); }},
      {"related", [](Coord a, Coord b) { return a->is_related_transaction(b); }},
      {"ancestor", [](Coord a, Coord b) { return a->is_ancestor_transaction(b); }},
      {"descendant", [](Coord a, Coord b) { return a->is_descendant_transaction(b); }}};
  for (const auto& [name, test] : tests) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test(ca.in(), ca.in()));
    EXPECT_FALSE(test(ca.in(), cb.in()));
    // A lambda cannot portably capture a structured binding by name, so the pointer is copied into
    // t.
    EXPECT_EQ(outcome([&, t = test] { t(ca.in(), CosTransactions::Coordinator::_nil()); }),
              "BAD_PARAM 0x0 COMPLETED_NO");
  }
  EXPECT_NE(ca->hash_transaction(), cb->hash_transaction());
}

TEST_F(Queries, PropagationContext) {
  for (CORBA::ULong time_out : {0u, 30u}) {
    SCOPED_TRACE(time_out);
    CosTransactions::Control_var control = factory()->create(time_out);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    CosTransactions::PropagationContext_var c1 = coord->get_txcontext();
    // A second context of the same transaction, to check below that the identifier is not made
    // anew for each request.
    CosTransactions::PropagationContext_var c2 = coord->get_txcontext();
    EXPECT_EQ(c1->timeout, time_out);
    EXPECT_TRUE(c1->current.coord->_is_equivalent(control.in()));
    EXPECT_TRUE(c1->current.term->_is_equivalent(control.in()));
    EXPECT_EQ(c1->current.otid.formatID, 0x5A56454B);
    // The last two octets of the tid are the branch qualifier: 36 characters of UUID and "ZV" make
    // the 38 checked next.
    EXPECT_EQ(c1->current.otid.bqual_length, 2);
    ASSERT_EQ(c1->current.otid.tid.length(), 38u);
    const std::string tid = tid_text(c1->current.otid);
    EXPECT_TRUE(std::regex_match(tid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}ZV")))
        << tid;
    EXPECT_EQ(c1->parents.length(), 0u);
    // An Any whose type is tk_null holds no value, so the context carries no data of the service's
    // own. type() gives the caller a reference to release, hence the _var.
    CORBA::TypeCode_var tc = c1->implementation_specific_data.type();
    EXPECT_EQ(tc->kind(), CORBA::tk_null);
    EXPECT_EQ(tid_text(c2->current.otid), tid);
    EXPECT_TRUE(coord->is_same_transaction(c1->current.coord.in()));
    CORBA::String_var name = coord->get_transaction_name();
    // Name and tid share the UUID: its 36 characters, then "/ZV" in the name where the tid has
    // "ZV" without the slash.
    EXPECT_EQ(std::string(name.in()), tid.substr(0, 36) + "/ZV");
  }
  CosTransactions::Control_var other = factory()->create(0);
  CosTransactions::Coordinator_var oc = other->get_coordinator();
  CosTransactions::PropagationContext_var oc_ctx = oc->get_txcontext();
  CosTransactions::Control_var again = factory()->create(0);
  CosTransactions::Coordinator_var ac = again->get_coordinator();
  CosTransactions::PropagationContext_var ac_ctx = ac->get_txcontext();
  EXPECT_NE(tid_text(oc_ctx->current.otid), tid_text(ac_ctx->current.otid));
}

// Not derived from Queries, whose SetUp would already have started the service with default
// settings.
class FormatId : public ServiceFixture {};

TEST_F(FormatId, ComesFromTheSetting) {
  // The setting replaces the default format identifier, which the test above expects, and has to
  // be given when the service starts.
  start_service({"--set", "plugins:ots_vesk:otid_format_id=7"});
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::PropagationContext_var ctx = coord->get_txcontext();
  EXPECT_EQ(ctx->current.otid.formatID, 7);
}

}  // namespace
