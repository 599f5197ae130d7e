// The service's vocabulary: event texts, priorities, minor codes and the
// names the library registers for them, as the platform prints them.
#include <gtest/gtest.h>

#include <ZV_Logging.hh>

#include <functional>
#include <string>

#include "service/Vocabulary.h"
#include "platform/orb/MinorCodeNames.h"

namespace {

namespace Log = ZV_OTS_Vesk_Logging;
namespace Minor = ZV_OTS_Vesk_Minor;

// The two subsystem names differ only in the case of their last letters, and EXPECT_STREQ is
// case-sensitive, so mixing them up fails here.
TEST(Vocabulary, SubsystemsAndPriorities) {
  EXPECT_STREQ(Log::SUBSYSTEM, "ZV_OTS_VESK");
  EXPECT_STREQ(Minor::NAMES_SUBSYSTEM, "ZV_OTS_Vesk");
  // Priorities are single bits, 1 and 16, so a filter can combine them by or: both together give
  // 17.
  EXPECT_EQ(Log::INFO, 1);
  EXPECT_EQ(Log::ERROR, 16);
  // The event log's own bits, which its filter is made of.
  EXPECT_EQ(Log::INFO, ZV_Logging::PRIORITY_INFO);
  // Checking against the literal above and the platform's constant here tells which side moved if
  // the two ever part.
  EXPECT_EQ(Log::ERROR, ZV_Logging::PRIORITY_ERROR);
}

// Ids and texts are written out again as literals, so an edit to the vocabulary has to be repeated
// here on purpose. The comparison is exact, down to spelling and the %0 and %1 placeholders.
TEST(Vocabulary, EveryEventHasItsIdAndText) {
  const struct {
    // Bound by reference, so each row reads the vocabulary's own constant.
    const Log::EventText& event;
    CORBA::ULong id;
    const char* text;
  } events[] = {
      {Log::COMMIT_REQUEST_EXCEPTION, 100, "commit request resulted in an exception: %0"},
      {Log::ROLLBACK_REQUEST_EXCEPTION, 101, "rollback request resulted in an exception: %0"},
      {Log::BEFORE_COMPLETION_EXCEPTION, 103,
       "before_completion for object <%0> resulted in an exception: %1"},
      {Log::AFTER_COMPLETION_EXCEPTION, 104,
       "after_completion for object <%0> resulted in an exception: %1"},
      {Log::CREATED_TRANSACTION, 200, "Created new transaction with oid: %0"},
      {Log::ROLLED_BACK_TRANSACTION, 202, "Rolled back transaction with id: %0"},
      {Log::SHUTDOWN_COMPLETE, 203, "OTS (Vesk) Transaction Service plug-in - shutdown complete"},
      {Log::CONFIGURATION_VALUE, 204, "Configuration variable plugins:ots_vesk:%0 has value <%1>"},
      {Log::RECREATED_TRANSACTION, 205, "Recreated a transaction with id: %0"},
      {Log::PLUGIN_READY, 206,
       "OTS (Vesk) Transaction Service plug-in ready - initalization complete"},
      {Log::TRANSACTION_TIMED_OUT, 207, "transaction with id: %0 timed out"},
      {Log::SUPERIOR_GONE, 208,
       "rolling back interposed transaction, recovery_coordinaro no longer available"},
      {Log::RESOURCE_HEURISTIC_COMMIT, 209,
       "Resource <%0> raised HeuristicCommit for transaction with id: %1"},
      {Log::RESOURCE_HEURISTIC_HAZARD, 210,
       "Resource <%0> raised HeuristicHazard for transaction with id: %1"},
      {Log::RESOURCE_HEURISTIC_MIXED, 211,
       "Resource <%0> raised HeuristicMixed for transaction with id: %1"},
      {Log::HTTP_ENDPOINT_READY, 213, "HTTP endpoint serving on http://%0/"},
      {Log::HTTP_ENDPOINT_FAILED, 214, "HTTP endpoint %0 not started: %1"},
  };
  for (const auto& e : events) {
    EXPECT_EQ(e.event.id, e.id);
    // The message gives the expected id, since the texts alone may not show which row failed; the
    // loop then goes on to the remaining rows.
    EXPECT_STREQ(e.event.text, e.text) << "event " << e.id;
  }
}

TEST(Vocabulary, ParametersKeepTheirTypes) {
  // A typed null pointer, so the list receives a null text and not a bare nullptr.
  const char* none = nullptr;
  // The std::string is a temporary that is gone after this statement, so reading "copy" back below
  // works only if the sequence keeps its own copy of the characters.
  CORBA::AnySeq params =
      Log::make_params({"text", CORBA::Long(1000), std::string("copy"), none, CORBA::Long(-1)});
  // Fatal, because the checks below index up to params[4].
  ASSERT_EQ(params.length(), 5u);
  const char* s = nullptr;
  CORBA::Long n = 0;
  // Extraction succeeds only for the type that was inserted. The Any keeps ownership of the
  // string, so s must not be freed and is valid only while params holds it.
  ASSERT_TRUE(params[0] >>= s);
  EXPECT_STREQ(s, "text");
  ASSERT_TRUE(params[1] >>= n);
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(params[1] >>= s);  // a number, not its text
  ASSERT_TRUE(params[2] >>= s);
  EXPECT_STREQ(s, "copy");
  ASSERT_TRUE(params[3] >>= s);  // a null text travels as ""
  EXPECT_STREQ(s, "");
  ASSERT_TRUE(params[4] >>= n);
  EXPECT_EQ(n, -1);
  // An empty list gives an empty sequence, not an error.
  EXPECT_EQ(Log::make_params({}).length(), 0u);
}

// Every name of the registered table, each made from the vocabulary's own
// constant, plus codes that have no name under their exception type.
TEST(Vocabulary, MinorCodesPrintByName) {
  // Each row throws a different C++ type, so the throw is wrapped in a function and one table can
  // hold them all.
  const struct {
    std::function<void()> raise;
    // The number alone does not identify a name: 0x5A560A00 is TIMEDOUT under
    // TRANSACTION_ROLLEDBACK but COMPLETION_IN_PROGRESS under BAD_INV_ORDER. Likewise 0x5A560A04
    // has a name under IMP_LIMIT and prints as lower-case hex under TRANSACTION_ROLLEDBACK.
    CORBA::ULong minor;
    const char* printed;
  } cases[] = {
      {[] { throw CORBA::INITIALIZE(Minor::DEPENDANT_PLUGIN_NOT_LOADED, CORBA::COMPLETED_NO); },
       0x5A560A00, "INITIALIZE (ZV_OTS_Vesk DEPENDANT_PLUGIN_NOT_LOADED, COMPLETED_NO)"},
      {[] {
         throw CORBA::IMP_LIMIT(Minor::SINGLE_RESOURCE_ALREADY_REGISTERED, CORBA::COMPLETED_NO);
       },
       0x5A560A00, "IMP_LIMIT (ZV_OTS_Vesk SINGLE_RESOURCE_ALREADY_REGISTERED, COMPLETED_NO)"},
      {[] { throw CORBA::NO_IMPLEMENT(Minor::RECREATE_NESTED, CORBA::COMPLETED_NO); },
       0x5A560A00, "NO_IMPLEMENT (ZV_OTS_Vesk RECREATE_NESTED, COMPLETED_NO)"},
      {[] { throw CORBA::BAD_PARAM(Minor::PROPAGATION_CONTEXT, CORBA::COMPLETED_NO); },
       0x5A560A00, "BAD_PARAM (ZV_OTS_Vesk PROPAGATION_CONTEXT, COMPLETED_NO)"},
      {[] { throw CORBA::INVALID_TRANSACTION(Minor::POLICY_ALLOWS_NONE, CORBA::COMPLETED_NO); },
       0x5A560A00, "INVALID_TRANSACTION (ZV_OTS_Vesk POLICY_ALLOWS_NONE, COMPLETED_NO)"},
      {[] { throw CORBA::TRANSACTION_ROLLEDBACK(Minor::TIMEDOUT, CORBA::COMPLETED_YES); },
       0x5A560A00, "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk TIMEDOUT, COMPLETED_YES)"},
      {[] { throw CORBA::TRANSACTION_ROLLEDBACK(Minor::COMMIT_FAILED, CORBA::COMPLETED_YES); },
       0x5A560A01, "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk COMMIT_FAILED, COMPLETED_YES)"},
      {[] { throw CORBA::TRANSACTION_ROLLEDBACK(Minor::MARKED_ROLLBACK, CORBA::COMPLETED_NO); },
       0x5A560A02, "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk MARKED_ROLLBACK, COMPLETED_NO)"},
      {[] { throw CORBA::BAD_INV_ORDER(Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO); },
       0x5A560A00, "BAD_INV_ORDER (ZV_OTS_Vesk COMPLETION_IN_PROGRESS, COMPLETED_NO)"},
      // Past the end of a type's list, and a type without names.
      {[] { throw CORBA::TRANSACTION_ROLLEDBACK(Minor::DECISION_NOT_DURABLE, CORBA::COMPLETED_YES); },
       0x5A560A03, "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk DECISION_NOT_DURABLE, COMPLETED_YES)"},
      {[] { throw CORBA::IMP_LIMIT(Minor::TOO_MANY_RESOURCES, CORBA::COMPLETED_NO); },
       0x5A560A03, "IMP_LIMIT (ZV_OTS_Vesk TOO_MANY_RESOURCES, COMPLETED_NO)"},
      {[] { throw CORBA::IMP_LIMIT(Minor::SECOND_LAST_RESOURCE, CORBA::COMPLETED_NO); },
       0x5A560A04, "IMP_LIMIT (ZV_OTS_Vesk SECOND_LAST_RESOURCE, COMPLETED_NO)"},
      {[] { throw CORBA::TRANSACTION_ROLLEDBACK(Minor::BASE + 4, CORBA::COMPLETED_MAYBE); },
       0x5A560A04, "TRANSACTION_ROLLEDBACK (0x5a560a04, COMPLETED_MAYBE)"},
      {[] { throw CORBA::BAD_INV_ORDER(Minor::BASE + 1, CORBA::COMPLETED_NO); }, 0x5A560A01,
       "BAD_INV_ORDER (0x5a560a01, COMPLETED_NO)"},
      {[] { throw CORBA::COMM_FAILURE(Minor::BASE, CORBA::COMPLETED_NO); }, 0x5A560A00,
       "COMM_FAILURE (0x5a560a00, COMPLETED_NO)"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Reached only when the function returns without throwing; without it such a row would pass
      // unnoticed.
      ADD_FAILURE() << "nothing raised for " << c.printed;
    } catch (const CORBA::SystemException& e) {
      // The number is checked apart from the text, so a changed constant can be told from a
      // changed name.
      EXPECT_EQ(e.minor(), c.minor) << c.printed;
      EXPECT_EQ(ZV_CORBA::describe_exception(e), c.printed);
    }
  }
}

TEST(Vocabulary, NamesAreRegisteredUnderTheMinorCodeSubsystem) {
  std::string subsystem, name;
  // The lookup key is the exception type's repository id together with the full minor code. Fatal,
  // since the two strings are meaningful only after a successful lookup.
  ASSERT_TRUE(ZV_CORBA::minor_code_name(CORBA::_tc_TRANSACTION_ROLLEDBACK->id(),
                                        Minor::MARKED_ROLLBACK, subsystem, name));
  EXPECT_EQ(subsystem, "ZV_OTS_Vesk");
  EXPECT_EQ(name, "MARKED_ROLLBACK");
  // INITIALIZE does have a name at BASE, so this miss is due to the code lying one below the
  // range, not to an unknown type.
  EXPECT_FALSE(ZV_CORBA::minor_code_name(CORBA::_tc_INITIALIZE->id(), Minor::BASE - 1,
                                         subsystem, name));
}

}  // namespace
