// ZV_Test::FakeORBServices: what a servant needs from its ORB's state, made
// by the test: events recorded in memory, settings the test sets, a
// time-out manager that the test drives, and no Current. With it a
// transaction or an interposed resource runs in the test's own ORB without
// the plug-in.
#ifndef ZV_TESTS_SUPPORT_FAKE_ORB_SERVICES_H
#define ZV_TESTS_SUPPORT_FAKE_ORB_SERVICES_H

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "service/TransactionDirectory.h"
#include "service/ORBServices.h"
#include "tests/support/DrivenTimeoutManager.h"

namespace ZV_Test {

class FakeORBServices : public ZV_OTS_Vesk_ORBServices {
 public:
  // The manager's period is one second: a record of N s is due after N + 1
  // passes.
  FakeORBServices();
  // Checks that every holder has let go.
  ~FakeORBServices();

  void _add_ref() override { ++m_refs; }
  void _remove_ref() override { --m_refs; }
  int refs() const { return m_refs.load(); }

  bool log_enabled(CORBA::UShort) const override { return true; }
  void report_event(const ZV_OTS_Vesk_Logging::EventText& event, CORBA::UShort priority,
                    const CORBA::AnySeq& params) override;
  std::string object_to_string(CORBA::Object_ptr obj) override;
  bool thread_association(bool&) override { return false; }
  std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> timeout_manager() override { return manager; }

  CORBA::Long otid_format_id() const override { return 0x5a56454b; }
  const CORBA::OctetSeq& branch_qualifier() const override { return m_branch_qualifier; }
  bool allow_registration_after_rollback_only() const override { return allow_registration; }
  CORBA::Long superior_ping_period() const override { return 0; }
  CORBA::Long superior_ping_timeout() const override { return 1; }
  CORBA::Long call_timeout() const override { return 0; }
  CORBA::Long prepared_wait_limit() const override { return prepared_wait_limit_value; }
  bool keep_timed_out(ZV_OTS_Vesk_TransactionImpl*) override { return false; }
  CORBA::ULong max_transactions() const override { return 0; }
  CORBA::ULong max_synchronizations() const override { return max_synchronizations_value; }
  CORBA::ULong max_transaction_timeout() const override { return 0; }
  void limit_reached(ZV_OTS_Vesk_Watch::Limit) override { ++limits_reached; }
  void import_refused(const CosTransactions::otid_t&) override {}
  // Calls are refused once the test says so, as after a shut-down's
  // deadline.
  bool prepare_call(CORBA::Object_ptr) override { return !deadline_passed; }
  bool two_phase_commit() const override { return two_phase; }
  CORBA::ULong max_resources() const override { return max_resources_value; }
  ZV_OTS_Vesk_DecisionRecorder* decision_recorder() override { return recorder; }

  // The ids of the events reported, in order.
  std::vector<int> event_ids() const;

  bool allow_registration = false;
  CORBA::ULong max_synchronizations_value = 0;
  CORBA::Long prepared_wait_limit_value = 0;
  // Two-phase commit: on, how many resources, and the decisions' recorder
  // (none: no decision can be made durable).
  bool two_phase = false;
  CORBA::ULong max_resources_value = 64;
  ZV_OTS_Vesk_DecisionRecorder* recorder = nullptr;
  std::atomic<int> limits_reached{0};
  std::atomic<bool> deadline_passed{false};
  std::shared_ptr<DrivenTimeoutManager> manager = std::make_shared<DrivenTimeoutManager>(1000);

 private:
  std::atomic<int> m_refs{0};
  CORBA::OctetSeq m_branch_qualifier;
  mutable std::mutex m_mutex;
  std::vector<int> m_events;
};

// A registry stand-in that lists what enters it and counts the
// transactions that leave it.
class FakeDirectory : public ZV_OTS_Vesk_TransactionDirectory {
 public:
  void _add_ref() override { ++m_refs; }
  void _remove_ref() override { --m_refs; }
  bool add(const CosTransactions::otid_t&, ZV_OTS_Vesk_ListedObject* object,
           CORBA::ULong) override;
  bool remove(const CosTransactions::otid_t&, ZV_OTS_Vesk_ListedObject* object) override;
  int refs() const { return m_refs.load(); }
  // How many interposed resources are listed.
  std::size_t resources() const;
  // Discards what is still listed, as a shut-down does.
  void discard_all();
  std::atomic<int> removed{0};  // transactions

 private:
  std::atomic<int> m_refs{0};
  mutable std::mutex m_mutex;
  // Listed, each with a hold of its own.
  std::vector<ZV_OTS_Vesk_ListedObjectPtr> m_listed;
};

}  // namespace ZV_Test

#endif
