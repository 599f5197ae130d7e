// The client mapping of the service's own IDL module, used against
// transactions of the real daemon: narrowing, the type test, every
// operation name a request can carry, type codes and Any.
#include <ZV_OTS_Vesk.hh>
#include <gtest/gtest.h>
#include <omniORB4/cdrStream.h>
#include <signal.h>

#include "tests/support/ServiceFixture.h"

namespace {

using namespace ZV_Test;

// Repository ids are compared as whole strings and case counts, which is why TypeTest can use the
// same id with a lower-case "t" as one that must be refused. This constant is also the _is_a
// argument and the text looked for in the stringified reference.
const char* const kTransactionId = "IDL:zvots.org/ZV_OTS_Vesk/Transaction:1.0";
const char* const kUuidId = "IDL:zvots.org/ZV_OTS_Vesk/UUID:1.0";

// Tests on this fixture begin with a started service. The MappingTypes tests further down work on
// local values alone and use plain TEST.
class Mapping : public ServiceFixture {
 protected:
  void SetUp() override { start_service(); }
};

// A Control of somebody else's, to narrow.
class ForeignControl : public virtual POA_CosTransactions::Control {
 public:
  // Both operations refuse, because narrowing asks for the object's type and has no use for its
  // operations. The object is a proper Control that lacks the Transaction interface.
  CosTransactions::Terminator_ptr get_terminator() override { throw CosTransactions::Unavailable(); }
  CosTransactions::Coordinator_ptr get_coordinator() override {
    throw CosTransactions::Unavailable();
  }
};

TEST_F(Mapping, Narrowing) {
  EXPECT_TRUE(CORBA::is_nil(ZV_OTS_Vesk::Transaction::_narrow(CORBA::Object::_nil())));
  EXPECT_TRUE(CORBA::is_nil(ZV_OTS_Vesk::Transaction::_unchecked_narrow(CORBA::Object::_nil())));
  EXPECT_TRUE(CORBA::is_nil(ZV_OTS_Vesk::Transaction::_duplicate(ZV_OTS_Vesk::Transaction::_nil())));

  CosTransactions::Control_var control = factory()->create(0);
  // The factory's static result type is the base interface Control, so get_status and rollback on
  // the same object need a narrowed reference. The _var owns that reference separately from
  // control.
  ZV_OTS_Vesk::Transaction_var tx = ZV_OTS_Vesk::Transaction::_narrow(control.in());
  ASSERT_FALSE(CORBA::is_nil(tx.in()));
  EXPECT_EQ(tx->get_status(), CosTransactions::StatusActive);
  EXPECT_TRUE(tx->_is_equivalent(control.in()));

  // A reference that already is a Transaction narrows without a request:
  // with the daemon stopped, a request would not come back.
  server().process().signal(SIGSTOP);
  // Both narrows stay between the stop and the continue signal. A call that waits for a reply must
  // not be added here, since it would block before SIGCONT is sent.
  ZV_OTS_Vesk::Transaction_var again = ZV_OTS_Vesk::Transaction::_narrow(tx.in());
  ZV_OTS_Vesk::Transaction_var unchecked = ZV_OTS_Vesk::Transaction::_unchecked_narrow(tx.in());
  server().process().signal(SIGCONT);
  // Equal pointers mean that narrowing handed back the same reference object with a further count
  // on it, not a second proxy.
  EXPECT_EQ(again.in(), tx.in());
  EXPECT_EQ(unchecked.in(), tx.in());

  // Releasing the narrowed reference leaves the caller's own.
  again = ZV_OTS_Vesk::Transaction::_nil();
  EXPECT_EQ(control->get_coordinator()->get_status(), CosTransactions::StatusActive);

  // The Servant_var drops the creator's count on the servant when the test ends, so no delete is
  // needed.
  PortableServer::Servant_var<ForeignControl> foreign = new ForeignControl;
  CORBA::Object_var foreign_ref = client().activate(foreign.in());
  // A live object of the wrong type narrows to nil; the caller gets no exception and has to test
  // for nil.
  EXPECT_TRUE(CORBA::is_nil(ZV_OTS_Vesk::Transaction::_narrow(foreign_ref.in())));
  tx->rollback();
}

TEST_F(Mapping, TypeTest) {
  CosTransactions::Control_var control = factory()->create(0);
  // One object answers to the Control, Coordinator, Terminator and RecoveryCoordinator interfaces
  // as well as to Transaction. EveryOperationNameReachesItsOperation relies on this when it sends
  // operations of these interfaces to a single reference.
  for (const char* id :
       {"IDL:omg.org/CosTransactions/Control:1.0", kTransactionId,
        "IDL:omg.org/CosTransactions/RecoveryCoordinator:1.0",
        "IDL:omg.org/CosTransactions/Coordinator:1.0", "IDL:omg.org/CosTransactions/Terminator:1.0"}) {
    EXPECT_TRUE(control->_is_a(id)) << id;
  }
  for (const char* id : {"IDL:omg.org/CosTransactions/TransactionFactory:1.0", "",
                         "IDL:zvots.org/ZV_OTS_Vesk/transaction:1.0",
                         "IDL:omg.org/CosTransactions/Resource:1.0"}) {
    EXPECT_FALSE(control->_is_a(id)) << id;
  }
  EXPECT_STREQ(ZV_OTS_Vesk::_tc_Transaction->id(), kTransactionId);
  EXPECT_STREQ(ZV_OTS_Vesk::Transaction::_PD_repoId, kTransactionId);
  // The reference the factory hands out carries the Transaction id.
  CORBA::String_var ior = client().orb()->object_to_string(control.in());
  // A stringified reference is the hex form of its encoded bytes, and the type id lies in it as
  // consecutive characters. The id is therefore turned into hex as well, two lower-case digits a
  // character: "IDL:" becomes "49444c3a".
  EXPECT_NE(std::string(ior.in()).find([] {
              std::string hex;
              for (const char* p = kTransactionId; *p; ++p) {
                char b[3];
                // The cast keeps a char with its top bit set from being sign-extended to more than
                // two digits; b has room for two digits and the terminator.
                std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
                hex += b;
              }
              return hex;
            }()),
            std::string::npos);
  control->get_terminator()->rollback();
}

// A request with operation `name` and `args` on `target`; returns "ok", an
// exception's repository id or the DII's own failure.
std::string request(CORBA::Object_ptr target, const char* name,
                    const std::function<void(CORBA::Request_ptr)>& args = {},
                    CORBA::TypeCode_ptr result = CORBA::_tc_void) {
  CORBA::Request_var r = target->_request(name);
  // An empty std::function stands for an operation without arguments; calling it would throw.
  if (args) args(r.in());
  // The result type has to be set before invoke, because the reply is decoded with it.
  r->set_return_type(result);
  for (CORBA::TypeCode_ptr tc :
       {CosTransactions::_tc_Inactive, CosTransactions::_tc_NotPrepared,
        CosTransactions::_tc_SubtransactionsUnavailable, CosTransactions::_tc_NotSubtransaction,
        CosTransactions::_tc_Unavailable, CosTransactions::_tc_HeuristicHazard,
        CosTransactions::_tc_HeuristicMixed, CosTransactions::_tc_SynchronizationUnavailable}) {
    // Dynamic invocation can decode a user exception only if its TypeCode was listed beforehand. A
    // new row in the operation table that expects another user exception needs its TypeCode here.
    r->exceptions()->add(tc);
  }
  r->invoke();
  CORBA::Exception* e = r->env()->exception();
  if (!e) return "ok";
  // Listed user exceptions arrive wrapped, with the real one in an Any. Its TypeCode gives the
  // repository id, and the returned string copies that id before tc is released.
  if (auto* u = CORBA::UnknownUserException::_downcast(e)) {
    CORBA::TypeCode_var tc = u->exception().type();
    return tc->id();
  }
  // System exceptions are reported by their bare name, such as "BAD_OPERATION", without minor code
  // or completion status.
  return e->_name();
}

TEST_F(Mapping, EveryOperationNameReachesItsOperation) {
  CosTransactions::Control_var control = factory()->create(0);
  CosTransactions::Coordinator_var coord = control->get_coordinator();
  CosTransactions::Resource_var r = resource("r");
  CosTransactions::Synchronization_var s = synchronization("s");
  CORBA::Object_ptr t = control.in();
  // The argument is the transaction's own coordinator, so the relation operations compare the
  // transaction with itself. The lambdas capture by reference and must not outlive coord, r and s.
  auto coord_arg = [&](CORBA::Request_ptr req) { req->add_in_arg() <<= coord.in(); };
  auto resource_arg = [&](CORBA::Request_ptr req) { req->add_in_arg() <<= r.in(); };
  struct Op {
    const char* name;
    std::function<void(CORBA::Request_ptr)> args;
    CORBA::TypeCode_ptr result;
    const char* expected;
  };
  // The rows run in order on one transaction, so rollback_only has to follow the registrations,
  // which need it active. The last rows show that a name must match whole: "get_status " with a
  // trailing space is refused, as is prepare, which belongs to Resource.
  const Op ops[] = {
      {"get_terminator", {}, CosTransactions::_tc_Terminator, "ok"},
      {"get_coordinator", {}, CosTransactions::_tc_Coordinator, "ok"},
      {"get_status", {}, CosTransactions::_tc_Status, "ok"},
      {"get_parent_status", {}, CosTransactions::_tc_Status, "ok"},
      {"get_top_level_status", {}, CosTransactions::_tc_Status, "ok"},
      {"is_same_transaction", coord_arg, CORBA::_tc_boolean, "ok"},
      {"is_related_transaction", coord_arg, CORBA::_tc_boolean, "ok"},
      {"is_ancestor_transaction", coord_arg, CORBA::_tc_boolean, "ok"},
      {"is_descendant_transaction", coord_arg, CORBA::_tc_boolean, "ok"},
      {"is_top_level_transaction", {}, CORBA::_tc_boolean, "ok"},
      {"hash_transaction", {}, CORBA::_tc_ulong, "ok"},
      {"hash_top_level_tran", {}, CORBA::_tc_ulong, "ok"},
      {"register_resource", resource_arg, CosTransactions::_tc_RecoveryCoordinator, "ok"},
      {"register_synchronization", [&](CORBA::Request_ptr req) { req->add_in_arg() <<= s.in(); },
       CORBA::_tc_void, "ok"},
      {"register_subtran_aware",
       [](CORBA::Request_ptr req) {
         // The nil is typed, so the Any carries the parameter's interface. The transaction is
         // top-level, hence the expected NotSubtransaction.
         req->add_in_arg() <<= CosTransactions::SubtransactionAwareResource::_nil();
       },
       CORBA::_tc_void, "IDL:omg.org/CosTransactions/NotSubtransaction:1.0"},
      {"get_transaction_name", {}, CORBA::_tc_string, "ok"},
      {"create_subtransaction", {}, CosTransactions::_tc_Control,
       "IDL:omg.org/CosTransactions/SubtransactionsUnavailable:1.0"},
      {"get_txcontext", {}, CosTransactions::_tc_PropagationContext, "ok"},
      {"replay_completion", resource_arg, CosTransactions::_tc_Status,
       "IDL:omg.org/CosTransactions/NotPrepared:1.0"},
      {"rollback_only", {}, CORBA::_tc_void, "ok"},
      {"_is_a", [](CORBA::Request_ptr req) { req->add_in_arg() <<= kTransactionId; },
       CORBA::_tc_boolean, "ok"},
      {"_non_existent", {}, CORBA::_tc_boolean, "ok"},
      {"no_such_operation", {}, CORBA::_tc_void, "BAD_OPERATION"},
      {"get_status ", {}, CosTransactions::_tc_Status, "BAD_OPERATION"},
      {"prepare", {}, CosTransactions::_tc_Vote, "BAD_OPERATION"},
  };
  for (const Op& op : ops) {
    // Only the outcome is compared; a returned value is decoded with op.result but not looked at.
    EXPECT_EQ(request(t, op.name, op.args, op.result), op.expected) << op.name;
  }
  EXPECT_EQ(coord->get_status(), CosTransactions::StatusMarkedRollback);  // rollback_only arrived
  // _interface: the ORB answers for itself (there is no interface repository).
  EXPECT_NE(request(t, "_interface", {}, CORBA::_tc_Object), "BAD_OPERATION");

  // The two Terminator operations, each on a transaction of its own.
  EXPECT_EQ(request(t, "rollback"), "ok");
  // The first transaction has just been rolled back, so commit needs a fresh one.
  CosTransactions::Control_var other = factory()->create(0);
  // A plain boolean cannot be told from other integer types by overloading, so it goes into the
  // Any through from_boolean.
  EXPECT_EQ(request(other.in(), "commit",
                    [](CORBA::Request_ptr req) { req->add_in_arg() <<= CORBA::Any::from_boolean(1); }),
            "ok");
  // The refused replay_completion left no call on r, and a rollback brings no before_completion.
  // The second transaction had no participants and adds nothing.
  EXPECT_EQ(log().calls(), (std::vector<std::string>{"r.rollback",
                                                     "s.after_completion(StatusRolledBack)"}));
}

TEST(MappingTypes, UuidTypeCodeAndEncoding) {
  CORBA::TypeCode_ptr tc = ZV_OTS_Vesk::_tc_UUID;
  // The typedef is a layer of its own: content_type takes the alias to its sequence, and a second
  // content_type takes the sequence to octet.
  EXPECT_EQ(tc->kind(), CORBA::tk_alias);
  EXPECT_STREQ(tc->id(), kUuidId);
  EXPECT_STREQ(tc->name(), "UUID");
  CORBA::TypeCode_var content = tc->content_type();
  EXPECT_EQ(content->kind(), CORBA::tk_sequence);
  // Zero is how a sequence TypeCode says that it is unbounded.
  EXPECT_EQ(content->length(), 0u);
  CORBA::TypeCode_var element = content->content_type();
  EXPECT_EQ(element->kind(), CORBA::tk_octet);
  EXPECT_EQ(ZV_OTS_Vesk::_tc_Transaction->kind(), CORBA::tk_objref);
  EXPECT_STREQ(ZV_OTS_Vesk::_tc_Transaction->name(), "Transaction");

  for (CORBA::ULong n : {0u, 3u}) {
    ZV_OTS_Vesk::UUID u;
    u.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) u[i] = static_cast<CORBA::Octet>(0xA0 + i);
    cdrMemoryStream s;
    u >>= s;
    // With n = 3 the stream holds 7 bytes, with n = 0 just the 4 of the count; octets need no
    // padding.
    EXPECT_EQ(s.bufSize(), 4 + n);  // a count, then the octets
    ZV_OTS_Vesk::UUID back;
    back <<= s;
    // This has to be fatal, as the loop below indexes back up to n.
    ASSERT_EQ(back.length(), n);
    for (CORBA::ULong i = 0; i < n; ++i) EXPECT_EQ(back[i], u[i]);
  }
}

TEST(MappingTypes, UuidInAnyOwnership) {
  ZV_OTS_Vesk::UUID value;
  value.length(2);
  value[0] = 1;
  value[1] = 2;
  CORBA::Any copied;
  copied <<= value;  // copying insertion
  value[0] = 9;
  const ZV_OTS_Vesk::UUID* first = nullptr;
  const ZV_OTS_Vesk::UUID* second = nullptr;
  // The extracted pointer still belongs to the Any, so the test must not delete it.
  ASSERT_TRUE(copied >>= first);
  ASSERT_TRUE(copied >>= second);
  EXPECT_EQ(first, second);  // extraction does not copy
  EXPECT_EQ((*first)[0], 1);

  // From the insertion on, owned is only good for comparing addresses and reading while consumed
  // lives; deleting it here would free it twice.
  auto* owned = new ZV_OTS_Vesk::UUID(value);
  CORBA::Any consumed;
  consumed <<= owned;  // consuming insertion: the Any deletes it
  const ZV_OTS_Vesk::UUID* view = nullptr;
  ASSERT_TRUE(consumed >>= view);
  EXPECT_EQ(view, owned);

  CORBA::Any other;
  other <<= CORBA::Long(5);
  // A type mismatch is reported by the return value, not by an exception.
  EXPECT_FALSE(other >>= view);
}

TEST_F(Mapping, TransactionInAny) {
  CosTransactions::Control_var control = factory()->create(0);
  ZV_OTS_Vesk::Transaction_var tx = ZV_OTS_Vesk::Transaction::_narrow(control.in());
  CORBA::Any a;
  a <<= tx.in();  // copying insertion: the caller keeps its reference
  ZV_OTS_Vesk::Transaction_ptr out1 = nullptr;
  ZV_OTS_Vesk::Transaction_ptr out2 = nullptr;
  // Plain _ptr variables are used because the Any keeps ownership; a _var would release a count it
  // does not hold.
  ASSERT_TRUE(a >>= out1);
  ASSERT_TRUE(a >>= out2);
  EXPECT_EQ(out1, out2);
  EXPECT_TRUE(out1->_is_equivalent(tx.in()));

  // Through a stream, as in a request: a nil reference travels as nil.
  CORBA::Any nil_any;
  nil_any <<= ZV_OTS_Vesk::Transaction::_nil();
  cdrMemoryStream s;
  // An Any is written as its TypeCode followed by the value, so back learns the type from the
  // stream.
  nil_any >>= s;
  CORBA::Any back;
  back <<= s;
  ZV_OTS_Vesk::Transaction_ptr nil_out = nullptr;
  // Extraction succeeds on the type even though the value is nil. A false result and a nil
  // reference are thus different answers.
  ASSERT_TRUE(back >>= nil_out);
  EXPECT_TRUE(CORBA::is_nil(nil_out));
  tx->rollback();
}

}  // namespace
