/*
 * Stands in for the ORB's services and the transaction registry that a servant calls. Events are
 * kept as ids and registry entries as counted holds, each list under its own object's mutex, so a
 * test can read them while other threads add. At the end the services check that no servant still
 * refers to them.
 */
#include "tests/support/FakeORBServices.h"

#include <gtest/gtest.h>

namespace ZV_Test {

FakeORBServices::FakeORBServices() {
  m_branch_qualifier.length(2);
  m_branch_qualifier[0] = 'Z';
  m_branch_qualifier[1] = 'V';
}

FakeORBServices::~FakeORBServices() {
  manager->stop();
  EXPECT_EQ(m_refs.load(), 0) << "a servant still holds its ORB's services";
}

void FakeORBServices::report_event(const ZV_OTS_Vesk_Logging::EventText& event, CORBA::UShort,
                                   const CORBA::AnySeq&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(static_cast<int>(event.id));
}

std::string FakeORBServices::object_to_string(CORBA::Object_ptr) { return "IOR:"; }

std::vector<int> FakeORBServices::event_ids() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

bool FakeDirectory::add(const CosTransactions::otid_t&, ZV_OTS_Vesk_ListedObject* object,
                        CORBA::ULong) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listed.push_back(ZV_OTS_Vesk_ListedObjectPtr::share(object));
  return true;
}

bool FakeDirectory::remove(const CosTransactions::otid_t&, ZV_OTS_Vesk_ListedObject* object) {
  // Counted before the search, so a transaction that is not listed raises it too.
  if (object->as_transaction()) ++removed;
  // Letting go of the last hold may destroy the object, and code run by that could come back to
  // this directory and block on m_mutex.
  ZV_OTS_Vesk_ListedObjectPtr gone;  // dropped after the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_listed.begin(); it != m_listed.end(); ++it) {
    if (it->get() == object) {
      gone = std::move(*it);
      m_listed.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t FakeDirectory::resources() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t n = 0;
  for (const ZV_OTS_Vesk_ListedObjectPtr& object : m_listed) n += object->as_transaction() ? 0 : 1;
  return n;
}

void FakeDirectory::discard_all() {
  std::vector<ZV_OTS_Vesk_ListedObjectPtr> listed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copying the holds keeps each object alive through its discard(), and a remove() made from
    // there can lock m_mutex and erase from m_listed without disturbing the loop.
    listed = m_listed;
  }
  for (ZV_OTS_Vesk_ListedObjectPtr& object : listed) object->discard();
}

}  // namespace ZV_Test
