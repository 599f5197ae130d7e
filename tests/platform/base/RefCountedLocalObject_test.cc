// Reference counting of local objects through omniORB's own mapping
// (_duplicate, CORBA::release, _var).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/RefCounted.h"

namespace {

// Follows a local object's reference count from creation to destruction, first on one thread and
// then under contention. The private destructor rules out stack instances and a direct delete, so
// the object goes only through its count, and it reports this in a counter that outlives it.
class Counted : public ZV_CORBA::RefCountedLocalObject {
 public:
  explicit Counted(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}

 private:
  ~Counted() override { ++m_destroyed; }
  std::atomic<int>& m_destroyed;
};

TEST(RefCountedLocalObject, LivesUntilItsLastReferenceIsReleased) {
  std::atomic<int> destroyed{0};
  Counted* object = new Counted(destroyed);
  EXPECT_EQ(object->_refcount_value(), 1u);
  EXPECT_FALSE(CORBA::is_nil(object)) << "a local object is not nil";
  {
    // Each _var owns the reference duplicated for it: 1 + 2 = 3, then 1 again after the scope.
    CORBA::Object_var a = CORBA::Object::_duplicate(object);
    CORBA::LocalObject_var b = CORBA::LocalObject::_duplicate(object);
    EXPECT_EQ(object->_refcount_value(), 3u);
  }
  EXPECT_EQ(object->_refcount_value(), 1u);
  EXPECT_EQ(destroyed, 0);

  // Many threads taking and dropping references at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([object] {
      for (int i = 0; i < 10000; ++i) CORBA::release(CORBA::Object::_duplicate(object));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(object->_refcount_value(), 1u);
  EXPECT_EQ(destroyed, 0);

  // Gives up the reference from construction; `object` must not be used after this.
  CORBA::release(object);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
