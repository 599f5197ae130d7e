// Minor-code names registered with ZV_MinorCodeNamesInit, and the printed
// form of exceptions.
#include <gtest/gtest.h>

#include <CosTransactions.hh>

#include <string>

#include "platform/orb/MinorCodeNames.h"

namespace {

// Registers two small name tables before the tests run, then checks how an exception type and a
// minor code together lead to a name, both through describe_exception and through minor_code_name.
// What counts is the type and the distance of the code from the registered base: kBase prints as
// TIMEDOUT under TRANSACTION_ROLLEDBACK but as DEPENDANT_PLUGIN_NOT_LOADED under INITIALIZE. A
// code with no name there is printed in hex, unless omniORB has a name of its own for it. The two
// tests share the registrations and change nothing in them.
constexpr CORBA::ULong kBase = 0x5A560A00;
constexpr CORBA::ULong kOtherBase = 0x12340000;

// Registered from a static initialiser, as a library does when it is loaded
// (possibly before omniORB's own type codes exist).
const char* const kNames[] = {"DEPENDANT_PLUGIN_NOT_LOADED", "TIMEDOUT", "COMMIT_FAILED",
                              "MARKED_ROLLBACK", "COMPLETION_IN_PROGRESS"};
// A row holds the address of a type code pointer, not the pointer's value, so the row can be built
// before that pointer is set. kNames is one flat array cut into runs: the second row starts at
// kNames[1] and has 3 names, so kBase + 2 leads to kNames[3], MARKED_ROLLBACK. Inserting a name
// shifts the start of the runs after it.
const ZV_MinorCodeNameTableElt kTable[] = {
    {&CORBA::_tc_INITIALIZE, &kNames[0], 1},
    {&CORBA::_tc_TRANSACTION_ROLLEDBACK, &kNames[1], 3},
    {&CORBA::_tc_BAD_INV_ORDER, &kNames[4], 1},
};
// The 3 is the number of rows in kTable and has to follow it when a row is added or removed.
const ZV_MinorCodeNamesInit kRegistration(kBase, "ZV_OTS_Vesk", kTable, 3);

const char* const kOtherNames[] = {"FIRST", "SECOND"};
const ZV_MinorCodeNameTableElt kOtherTable[] = {{&CORBA::_tc_NO_RESOURCES, kOtherNames, 2}};
const ZV_MinorCodeNamesInit kOtherRegistration(kOtherBase, "Other", kOtherTable, 1);

TEST(MinorCodeNames, DescribeExceptionPrintsMinorCodesByName) {
  struct Case {
    // A reference keeps the full exception type, where a copy into the base would lose it. The
    // temporaries in the braces below live as long as the array, because they are bound in
    // aggregate initialisation.
    const CORBA::Exception& e;
    const char* text;
  };
  const Case cases[] = {
      {CORBA::TRANSACTION_ROLLEDBACK(kBase + 1, CORBA::COMPLETED_YES),
       "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk COMMIT_FAILED, COMPLETED_YES)"},
      {CORBA::TRANSACTION_ROLLEDBACK(kBase, CORBA::COMPLETED_NO),
       "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk TIMEDOUT, COMPLETED_NO)"},
      {CORBA::TRANSACTION_ROLLEDBACK(kBase + 2, CORBA::COMPLETED_MAYBE),
       "TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk MARKED_ROLLBACK, COMPLETED_MAYBE)"},
      {CORBA::INITIALIZE(kBase, CORBA::COMPLETED_NO),
       "INITIALIZE (ZV_OTS_Vesk DEPENDANT_PLUGIN_NOT_LOADED, COMPLETED_NO)"},
      {CORBA::BAD_INV_ORDER(kBase, CORBA::COMPLETED_NO),
       "BAD_INV_ORDER (ZV_OTS_Vesk COMPLETION_IN_PROGRESS, COMPLETED_NO)"},
      {CORBA::NO_RESOURCES(kOtherBase + 1, CORBA::COMPLETED_NO),
       "NO_RESOURCES (Other SECOND, COMPLETED_NO)"},
      // Past the end of a type's names, or under a type without names.
      {CORBA::TRANSACTION_ROLLEDBACK(kBase + 3, CORBA::COMPLETED_YES),
       "TRANSACTION_ROLLEDBACK (0x5a560a03, COMPLETED_YES)"},
      {CORBA::INITIALIZE(kBase + 1, CORBA::COMPLETED_NO), "INITIALIZE (0x5a560a01, COMPLETED_NO)"},
      {CORBA::NO_PERMISSION(kBase, CORBA::COMPLETED_NO), "NO_PERMISSION (0x5a560a00, COMPLETED_NO)"},
      {CORBA::COMM_FAILURE(0x12345678, CORBA::COMPLETED_MAYBE),
       "COMM_FAILURE (0x12345678, COMPLETED_MAYBE)"},
      {CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO), "BAD_PARAM (0x00000000, COMPLETED_NO)"},
      // omniORB's own names for OMG and omniORB minor codes.
      {CORBA::OBJECT_NOT_EXIST(0x4f4d0001, CORBA::COMPLETED_NO),
       "OBJECT_NOT_EXIST (OBJECT_NOT_EXIST_NoMatch, COMPLETED_NO)"},
      {CORBA::INV_OBJREF(0x41540030, CORBA::COMPLETED_NO),
       "INV_OBJREF (INV_OBJREF_InvokeOnNilObjRef, COMPLETED_NO)"},
      // User exceptions by repository id.
      {CosTransactions::Inactive(), "IDL:omg.org/CosTransactions/Inactive:1.0"},
      {CosTransactions::HeuristicHazard(), "IDL:omg.org/CosTransactions/HeuristicHazard:1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZV_CORBA::describe_exception(c.e), c.text);
  }
}

TEST(MinorCodeNames, MinorCodeNameAnswersOnlyRegisteredCodes) {
  std::string subsystem = "unchanged", name = "unchanged";
  EXPECT_TRUE(ZV_CORBA::minor_code_name(CORBA::_tc_TRANSACTION_ROLLEDBACK->id(), kBase + 2,
                                        subsystem, name));
  EXPECT_EQ(subsystem, "ZV_OTS_Vesk");
  EXPECT_EQ(name, "MARKED_ROLLBACK");

  // Set back once for the three failing calls that follow, so the checks at the end show that none
  // of them wrote to its outputs.
  subsystem = name = "unchanged";
  // One below the base: the unsigned distance wraps to 0xFFFFFFFF and must not pass as an index.
  EXPECT_FALSE(ZV_CORBA::minor_code_name(CORBA::_tc_TRANSACTION_ROLLEDBACK->id(), kBase - 1,
                                         subsystem, name));
  EXPECT_FALSE(ZV_CORBA::minor_code_name(CORBA::_tc_TRANSACTION_ROLLEDBACK->id(), kBase + 3,
                                         subsystem, name));
  // A null repository id is answered with false, even though kBase itself is registered.
  EXPECT_FALSE(ZV_CORBA::minor_code_name(nullptr, kBase, subsystem, name));
  EXPECT_EQ(subsystem, "unchanged");
  EXPECT_EQ(name, "unchanged");
}

}  // namespace
