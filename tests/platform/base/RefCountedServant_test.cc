// Reference counting of servants in our own atomic: the POA's references,
// the Servant_var mapping and requests on many threads at once, with the
// servant deleted exactly when the last reference goes.
#include <gtest/gtest.h>

#include <CosTransactions.hh>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/RefCounted.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestOrb.h"

namespace {

class CountedSync : public virtual POA_CosTransactions::Synchronization,
                    public virtual ZV_CORBA::RefCountedServant {
 public:
  explicit CountedSync(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
  void before_completion() override { ++calls; }
  void after_completion(CosTransactions::Status) override { ++calls; }
  std::atomic<int> calls{0};

 private:
  ~CountedSync() override { ++m_destroyed; }
  std::atomic<int>& m_destroyed;
};

TEST(RefCountedServant, LivesUntilTheLastOfThePOAsAndTheCallersReferences) {
  ZV_Test::TestOrb orb;
  std::atomic<int> destroyed{0};
  CountedSync* servant = new CountedSync(destroyed);
  EXPECT_EQ(servant->_refcount_value(), 1u);

  CORBA::Object_var obj = orb.activate(servant);
  EXPECT_GT(servant->_refcount_value(), 1u) << "the active object map holds the servant";
  CosTransactions::Synchronization_var sync =
      ZV_Test::narrow<CosTransactions::Synchronization>(obj.in());

  // Colocated requests and references taken and dropped on many threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        servant->_add_ref();
        PortableServer::Servant_var<CountedSync> held(servant);  // adopts it
        sync->before_completion();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(servant->calls, 8000);
  EXPECT_EQ(destroyed, 0);

  // Deactivated while the caller still holds its reference: still alive.
  PortableServer::ObjectId_var id = orb.root_poa()->reference_to_id(obj.in());
  orb.root_poa()->deactivate_object(id.in());
  ZV_Test::eventually([&] { return servant->_refcount_value() <= 1; });
  EXPECT_EQ(servant->_refcount_value(), 1u);
  EXPECT_EQ(destroyed, 0);

  servant->_remove_ref();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
