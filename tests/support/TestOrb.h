// ZV_Test::TestOrb: a logical ORB for a test, listening on loopback, with
// its root POA manager active; destroyed with the object.
#ifndef ZV_TESTS_SUPPORT_TEST_ORB_H
#define ZV_TESTS_SUPPORT_TEST_ORB_H

#include <string>
#include <utility>
#include <vector>

#include <CosTransactions.hh>

#include "platform/orb/ZV_ORB.h"

namespace ZV_Test {

class TestOrb {
 public:
  struct Options {
    std::string id = "test";
    std::vector<std::string> args;  // extra argv entries (after the endpoint)
    ZV_CORBA::ORBInitOptions init;  // configuration file, overrides, injections
  };

  TestOrb();
  explicit TestOrb(Options options);
  ~TestOrb();
  TestOrb(const TestOrb&) = delete;
  TestOrb& operator=(const TestOrb&) = delete;

  ZV_CORBA::ZV_ORB_ptr orb() const { return m_orb.in(); }
  PortableServer::POA_ptr root_poa() const { return m_root.in(); }

  // Activates `servant` in the root POA (system id) and returns its
  // reference, narrowed by the caller. The POA takes its own servant
  // reference; the caller keeps the one it has.
  CORBA::Object_ptr activate(PortableServer::ServantBase* servant);

  // Shuts down and destroys the ORB now (the destructor then does nothing).
  void destroy();

  // An object reference from a stringified IOR or corbaloc address.
  CORBA::Object_ptr resolve(const std::string& text);

 private:
  ZV_CORBA::ZV_ORB_var m_orb;
  PortableServer::POA_var m_root;
  bool m_destroyed = false;
};

// `obj` narrowed to T, failing the test when it is nil.
template <class T>
typename T::_ptr_type narrow(CORBA::Object_ptr obj) {
  typename T::_ptr_type p = T::_narrow(obj);
  if (CORBA::is_nil(p)) throw std::runtime_error("narrow to " + std::string(T::_PD_repoId) + " failed");
  return p;
}

// The factory `orb` publishes under `name` (a new reference); throws when
// there is none.
CosTransactions::TransactionFactory_ptr published_factory(CORBA::ORB_ptr orb,
                                                          const char* name = "TransactionFactory");

// The "RootPOA" of `orb` (a new reference).
PortableServer::POA_ptr root_of(CORBA::ORB_ptr orb);

}  // namespace ZV_Test

#endif
