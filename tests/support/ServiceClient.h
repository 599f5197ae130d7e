// ZV_Test::ServiceClient: an ORB of the test's own process whose
// transactions begin in a running daemon: -ORBInitRef TransactionFactory=
// names the daemon's factory (its corbaloc address), and the ORB's
// TransactionCurrent is resolved once, at construction.
#ifndef ZV_TESTS_SUPPORT_SERVICE_CLIENT_H
#define ZV_TESTS_SUPPORT_SERVICE_CLIENT_H

#include <CosTransactions.hh>
#include <ZV_OTS_Current.hh>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestOrb.h"

namespace ZV_Test {

class ServiceClient : public TestOrb {
 public:
  using Settings = std::vector<std::pair<std::string, ZV_Config::Value>>;

  // An ORB whose factory reference names `daemon` (only read here); none
  // when `daemon` is null. `args` (omniORB's -ORB options) follow it on
  // the command line; `settings` are the ORB's configuration overrides.
  explicit ServiceClient(const ServerProcess* daemon, std::vector<std::string> args = {},
                         Settings settings = {});
  // Releases the Current, then the ORB goes (TestOrb).
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // The ORB's TransactionCurrent (a new reference).
  CosTransactions::Current_ptr current() const;

 private:
  static Options options(const ServerProcess* daemon, std::vector<std::string> args,
                         Settings settings);

  CosTransactions::Current_var m_current;
};

}  // namespace ZV_Test

#endif
