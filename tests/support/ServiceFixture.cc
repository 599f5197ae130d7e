#include "tests/support/ServiceFixture.h"

#include <cstdio>

namespace ZV_Test {

// An exception that is neither a system nor a user exception of CORBA passes through to the
// caller.
std::string outcome(const std::function<void()>& operation) {
  try {
    operation();
    return "ok";
  } catch (const CORBA::SystemException& e) {
    char minor[16];
    std::snprintf(minor, sizeof minor, "0x%x", static_cast<unsigned>(e.minor()));
    const char* completed = e.completed() == CORBA::COMPLETED_YES  ? "COMPLETED_YES"
                            : e.completed() == CORBA::COMPLETED_NO ? "COMPLETED_NO"
                                                                   : "COMPLETED_MAYBE";
    return std::string(e._name()) + " " + minor + " " + completed;
  } catch (const CORBA::UserException& e) {
    return e._name();
  }
}

ServiceFixture::ServiceFixture() : ServiceFixture(std::vector<std::string>{}) {}

ServiceFixture::ServiceFixture(std::vector<std::string> client_args) {
  TestOrb::Options options;
  // Every participant reference is new to the service: skip the locate
  // round trip before the first call, as the daemon does.
  options.args = {"-ORBverifyObjectExistsAndType", "0"};
  options.args.insert(options.args.end(), client_args.begin(), client_args.end());
  m_client = std::make_unique<TestOrb>(options);
}

ServiceFixture::~ServiceFixture() {
  // The factory reference goes while its ORB still exists. The servants go last, since the ORB may
  // call them until it is destroyed.
  m_factory = CosTransactions::TransactionFactory::_nil();
  m_server.reset();  // kills the daemon if a test left it running
  m_client.reset();
  for (PortableServer::ServantBase* s : m_servants) s->_remove_ref();
}

void ServiceFixture::start_service(std::vector<std::string> args) {
  m_server = std::make_unique<ServerProcess>(std::move(args));
  CORBA::Object_var obj = m_client->resolve(m_server->ior());
  m_factory = narrow<CosTransactions::TransactionFactory>(obj.in());
}

CosTransactions::Resource_ptr ServiceFixture::resource(const std::string& name,
                                                       TestResource** servant) {
  auto* s = new TestResource(m_log, name);
  // The list takes over the reference from new, so the pointer handed out through `servant` is
  // borrowed and valid until the fixture ends.
  m_servants.push_back(s);
  if (servant) *servant = s;
  CORBA::Object_var obj = m_client->activate(s);
  return CosTransactions::Resource::_narrow(obj.in());
}

CosTransactions::Synchronization_ptr ServiceFixture::synchronization(
    const std::string& name, TestSynchronization** servant) {
  auto* s = new TestSynchronization(m_log, name);
  m_servants.push_back(s);
  if (servant) *servant = s;
  CORBA::Object_var obj = m_client->activate(s);
  return CosTransactions::Synchronization::_narrow(obj.in());
}

std::vector<int> ServiceFixture::work_events() {
  std::vector<int> out;
  for (int id : m_server->events().ids()) {
    // The three ids are dropped wherever they occur, not just at the start: 200, 204, 103, 206
    // gives 103.
    if (id != 204 && id != 206 && id != 200) out.push_back(id);
  }
  return out;
}

}  // namespace ZV_Test
