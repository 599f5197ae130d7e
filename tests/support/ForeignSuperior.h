// ZV_Test::ForeignSuperior: a superior transaction of a transaction manager
// that is not ours, played by the test: a Coordinator whose answer to
// register_resource the test chooses (it accepts by default) and a
// RecoveryCoordinator whose answer to replay_completion the test chooses.
#ifndef ZV_TESTS_SUPPORT_FOREIGN_SUPERIOR_H
#define ZV_TESTS_SUPPORT_FOREIGN_SUPERIOR_H

#include <CosTransactions.hh>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "tests/support/Gate.h"
#include "tests/support/Participants.h"
#include "tests/support/TestOrb.h"

namespace ZV_Test {

class SuperiorRecovery : public virtual POA_CosTransactions::RecoveryCoordinator {
 public:
  std::atomic<int> replays{0};
  // What replay_completion does: raise `fault`, or answer `status` when
  // `fault` is Fault::None.
  std::atomic<Fault> fault{Fault::NotPrepared};
  std::atomic<CosTransactions::Status> status{CosTransactions::StatusActive};
  // Runs in replay_completion after the call is counted and before the
  // answer (a test makes it wait to play a superior that hangs). Set
  // before use.
  std::function<void()> hook;

  CosTransactions::Status replay_completion(CosTransactions::Resource_ptr) override;
};

// What SuperiorCoordinator::register_resource does.
enum class Registration {
  Accept,                 // keeps the resource, answers the RecoveryCoordinator
  TransactionRolledBack,  // CORBA::TRANSACTION_ROLLEDBACK: it rolled back
  Inactive,               // CosTransactions::Inactive: it is completing
  CommFailure,            // CORBA::COMM_FAILURE, as when its connection breaks
  Hang,                   // no answer until release() (20 s at most), then accepts
};

class SuperiorCoordinator : public virtual POA_CosTransactions::Coordinator {
 public:
  explicit SuperiorCoordinator(CosTransactions::RecoveryCoordinator_ptr recovery)
      : m_recovery(CosTransactions::RecoveryCoordinator::_duplicate(recovery)) {}

  std::atomic<Registration> registration{Registration::Accept};
  // Every register_resource call, counted on arrival.
  std::atomic<int> register_calls{0};
  // The resources accepted.
  std::atomic<int> registrations{0};
  // Lets every hanging register_resource go on, now and later.
  void release() { m_release.open(); }
  // The last resource registered (a new reference).
  CosTransactions::Resource_ptr resource();

  CosTransactions::RecoveryCoordinator_ptr register_resource(CosTransactions::Resource_ptr r) override;

  // Everything else is not used by a subordinate: CORBA::NO_IMPLEMENT.
  CosTransactions::Status get_status() override;
  CosTransactions::Status get_parent_status() override;
  CosTransactions::Status get_top_level_status() override;
  CORBA::Boolean is_same_transaction(CosTransactions::Coordinator_ptr) override;
  CORBA::Boolean is_related_transaction(CosTransactions::Coordinator_ptr) override;
  CORBA::Boolean is_ancestor_transaction(CosTransactions::Coordinator_ptr) override;
  CORBA::Boolean is_descendant_transaction(CosTransactions::Coordinator_ptr) override;
  CORBA::Boolean is_top_level_transaction() override;
  CORBA::ULong hash_transaction() override;
  CORBA::ULong hash_top_level_tran() override;
  void register_synchronization(CosTransactions::Synchronization_ptr) override;
  void register_subtran_aware(CosTransactions::SubtransactionAwareResource_ptr) override;
  void rollback_only() override;
  char* get_transaction_name() override;
  CosTransactions::Control_ptr create_subtransaction() override;
  CosTransactions::PropagationContext* get_txcontext() override;

 private:
  CosTransactions::RecoveryCoordinator_var m_recovery;
  Gate m_release;
  std::mutex m_mutex;
  CosTransactions::Resource_var m_resource;
};

// Both servants, active in `orb`, and a context naming them.
class ForeignSuperior {
 public:
  // A superior whose otid is (formatID `format_id`, bqual_length 0, tid
  // `tid`) and whose context carries `timeout`.
  ForeignSuperior(TestOrb& orb, const std::string& tid, CORBA::ULong timeout,
                  CORBA::Long format_id = 1);
  // Releases hanging calls first, so that the ORB's end does not wait for
  // them.
  ~ForeignSuperior();

  SuperiorCoordinator& coordinator() { return *m_coordinator; }
  SuperiorRecovery& recovery() { return *m_recovery; }
  const CosTransactions::PropagationContext& context() const { return m_context; }

 private:
  SuperiorRecovery* m_recovery;
  SuperiorCoordinator* m_coordinator;
  CosTransactions::PropagationContext m_context;
};

}  // namespace ZV_Test

#endif
