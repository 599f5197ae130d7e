// ZV_Test::InProcessFixture: servants of the service in the test's own ORB,
// without the plug-in. A POA such as the factory's (user ids), the fakes of
// the ORB's services and of the registry, participants in the same ORB
// recording into one log, and transactions made and activated as the
// factory makes them.
#ifndef ZV_TESTS_SUPPORT_IN_PROCESS_FIXTURE_H
#define ZV_TESTS_SUPPORT_IN_PROCESS_FIXTURE_H

#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/CallLog.h"
#include "tests/support/FakeORBServices.h"
#include "tests/support/Participants.h"
#include "tests/support/TestOrb.h"

class ZV_OTS_Vesk_TransactionImpl;

namespace ZV_Test {

// An otid of formatID `format_id` and tid `tid`, without a branch part.
CosTransactions::otid_t make_otid(const std::string& tid, CORBA::Long format_id = 0x5a56454b);

class InProcessFixture : public ::testing::Test {
 protected:
  InProcessFixture();
  // Discards what is still listed and destroys the POA (and with it every
  // servant), then checks that nothing holds the fakes.
  ~InProcessFixture() override;

  // A new transaction with a time-out of `time_out` s, active under its
  // object id, with the otid `otid` ("tx-N" when empty). With `imported`,
  // a subordinate as recreate makes it. Returns a new Control reference;
  // `servant`, when given, gets the servant (no reference of its own).
  CosTransactions::Control_ptr make(CORBA::ULong time_out = 0, bool imported = false,
                                    const CosTransactions::otid_t* otid = nullptr,
                                    ZV_OTS_Vesk_TransactionImpl** servant = nullptr);
  // Participants active in the test's ORB (new references).
  CosTransactions::Resource_ptr resource(const std::string& name, Fault on_commit = Fault::None,
                                         Fault on_rollback = Fault::None);
  CosTransactions::Synchronization_ptr synchronization(const std::string& name,
                                                       Fault on_before = Fault::None);

  TestOrb orb;
  PortableServer::POA_var poa;
  FakeORBServices services;
  FakeDirectory directory;
  CallLog log;
  int made = 0;
};

}  // namespace ZV_Test

#endif
