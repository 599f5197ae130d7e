#include "tests/support/ServiceClient.h"

namespace ZV_Test {

TestOrb::Options ServiceClient::options(const ServerProcess* daemon,
                                        std::vector<std::string> args, Settings settings) {
  Options o;
  if (daemon) o.args = {"-ORBInitRef", "TransactionFactory=" + daemon->corbaloc()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.init.overrides = std::move(settings);
  return o;
}

ServiceClient::ServiceClient(const ServerProcess* daemon, std::vector<std::string> args,
                             Settings settings)
    : TestOrb(options(daemon, std::move(args), std::move(settings))) {
  CORBA::Object_var obj = orb()->resolve_initial_references("TransactionCurrent");
  m_current = narrow<CosTransactions::Current>(obj.in());
}

ServiceClient::~ServiceClient() { m_current = CosTransactions::Current::_nil(); }

CosTransactions::Current_ptr ServiceClient::current() const {
  return CosTransactions::Current::_duplicate(m_current.in());
}

}  // namespace ZV_Test
