// ZV_Test::ServiceFixture: a test that runs the real ots-vesk-server and
// talks to it as a client in its own process, hosting the participants.
#ifndef ZV_TESTS_SUPPORT_SERVICE_FIXTURE_H
#define ZV_TESTS_SUPPORT_SERVICE_FIXTURE_H

#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/CallLog.h"
#include "tests/support/Participants.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestOrb.h"

namespace ZV_Test {

// What an operation did, in a form that compares well in tables:
// "ok", a user exception's name ("HeuristicHazard"), or a system
// exception's name, minor code in hex and completion status
// ("TRANSACTION_ROLLEDBACK 0x5a560a01 COMPLETED_YES").
std::string outcome(const std::function<void()>& operation);

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture();
  // The test's ORB gets `client_args` (omniORB's -ORB options) as well.
  explicit ServiceFixture(std::vector<std::string> client_args);
  ~ServiceFixture() override;

  // Starts the daemon with `args` (plus the JSON-lines event log and -v)
  // and resolves its factory.
  void start_service(std::vector<std::string> args = {});

  // A new participant, active in the client ORB, recording into log().
  CosTransactions::Resource_ptr resource(const std::string& name, TestResource** servant = nullptr);
  CosTransactions::Synchronization_ptr synchronization(const std::string& name,
                                                       TestSynchronization** servant = nullptr);

  // The ids of the events the service reported after start-up (without
  // 204, 206 and 200).
  std::vector<int> work_events();

  TestOrb& client() { return *m_client; }
  ServerProcess& server() { return *m_server; }
  CosTransactions::TransactionFactory_ptr factory() { return m_factory.in(); }
  CallLog& log() { return m_log; }

 private:
  CallLog m_log;
  std::unique_ptr<TestOrb> m_client;
  std::unique_ptr<ServerProcess> m_server;
  CosTransactions::TransactionFactory_var m_factory;
  std::vector<PortableServer::ServantBase*> m_servants;  // one reference each
};

}  // namespace ZV_Test

#endif
