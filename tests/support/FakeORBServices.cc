/*
 * Keeps events and active resources in memory behind one mutex, so that a test can read them while
 * servants report from other threads. The queries return copies or counts taken under that lock.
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
  // The manager is shared and a holder may outlive this object, so it is stopped here rather than
  // left to its last owner.
  manager->stop();
  EXPECT_EQ(m_refs.load(), 0) << "a servant still holds its ORB's services";
}

void FakeORBServices::report_event(const ZV_OTS_Vesk_Logging::EventText& event, CORBA::UShort,
                                   const CORBA::AnySeq&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(static_cast<int>(event.id));
}

std::string FakeORBServices::object_to_string(CORBA::Object_ptr) { return "IOR:"; }

void FakeORBServices::interposed_resource_activated(ZV_OTS_Vesk_InterposedResourceImpl* r) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A set of pointers: activating the same resource twice counts once.
  m_interposed.insert(r);
}

void FakeORBServices::interposed_resource_deactivated(ZV_OTS_Vesk_InterposedResourceImpl* r) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_interposed.erase(r);
}

std::size_t FakeORBServices::interposed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_interposed.size();
}

std::vector<int> FakeORBServices::event_ids() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

}  // namespace ZV_Test
