/*
 * Makes an ORB that listens on a loopback port picked by the system, and activates its root POA so
 * that servants can be called at once. Destruction happens once, either through destroy() or in
 * the destructor.
 */
#include "tests/support/TestOrb.h"

namespace ZV_Test {

TestOrb::TestOrb() : TestOrb(Options{}) {}

TestOrb::TestOrb(Options options) {
  std::vector<std::string> args{"test", "-ORBendPoint", "giop:tcp:127.0.0.1:0"};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // The pointers lead into the strings of `args`, which must not change from here until ORB_init
  // returns. The closing null is not counted in argc.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  m_orb = ZV_CORBA::ORB_init(argc, argv.data(), options.id.c_str(), &options.init);
  CORBA::Object_var obj = m_orb->resolve_initial_references("RootPOA");
  m_root = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var manager = m_root->the_POAManager();
  // A new POA manager holds requests back, so without this calls to the servants would hang.
  manager->activate();
}

TestOrb::~TestOrb() { destroy(); }

void TestOrb::destroy() {
  if (m_destroyed) return;
  // Set before the attempt, so a destroy that throws is not tried again by the destructor.
  m_destroyed = true;
  m_root = PortableServer::POA::_nil();
  try {
    m_orb->destroy();
  } catch (...) {
  }
}

CORBA::Object_ptr TestOrb::activate(PortableServer::ServantBase* servant) {
  PortableServer::ObjectId_var id = m_root->activate_object(servant);
  return m_root->id_to_reference(id.in());
}

CORBA::Object_ptr TestOrb::resolve(const std::string& text) {
  return m_orb->string_to_object(text.c_str());
}

CosTransactions::TransactionFactory_ptr published_factory(CORBA::ORB_ptr orb, const char* name) {
  CORBA::Object_var obj = orb->resolve_initial_references(name);
  return narrow<CosTransactions::TransactionFactory>(obj.in());
}

PortableServer::POA_ptr root_of(CORBA::ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  return narrow<PortableServer::POA>(obj.in());
}

}  // namespace ZV_Test
