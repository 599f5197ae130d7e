// The "TransactionCurrent" of a logical ORB: the calling thread's
// association with a transaction (get_control, suspend, resume) and
// get_status.
#include <gtest/gtest.h>

#include <CosTransactions.hh>
#include <ZV_OTS_Current.hh>

#include <atomic>
#include <thread>

#include "tests/support/TestOrb.h"

namespace {

using CosTransactions::Status;

// A coordinator that answers get_status and nothing else.
class StatusCoordinator : public virtual POA_CosTransactions::Coordinator {
 public:
  // Atomic because a test may set it on one thread while the call that reads it runs on another.
  std::atomic<Status> status{CosTransactions::StatusActive};
  // Counts the calls, which lets a test tell a status that was asked for from one that was
  // remembered.
  std::atomic<int> asked{0};

  Status get_status() override {
    ++asked;
    return status;
  }
  // This and the operations below throw, so a Current that used more than get_status would not get
  // a plausible answer by accident.
  Status get_parent_status() override { throw CORBA::NO_IMPLEMENT(); }
  Status get_top_level_status() override { throw CORBA::NO_IMPLEMENT(); }
  CORBA::Boolean is_same_transaction(CosTransactions::Coordinator_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  CORBA::Boolean is_related_transaction(CosTransactions::Coordinator_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  CORBA::Boolean is_ancestor_transaction(CosTransactions::Coordinator_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  CORBA::Boolean is_descendant_transaction(CosTransactions::Coordinator_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  CORBA::Boolean is_top_level_transaction() override { throw CORBA::NO_IMPLEMENT(); }
  CORBA::ULong hash_transaction() override { throw CORBA::NO_IMPLEMENT(); }
  CORBA::ULong hash_top_level_tran() override { throw CORBA::NO_IMPLEMENT(); }
  CosTransactions::RecoveryCoordinator_ptr register_resource(
      CosTransactions::Resource_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  void register_synchronization(CosTransactions::Synchronization_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  void register_subtran_aware(CosTransactions::SubtransactionAwareResource_ptr) override {
    throw CORBA::NO_IMPLEMENT();
  }
  void rollback_only() override { throw CORBA::NO_IMPLEMENT(); }
  char* get_transaction_name() override { throw CORBA::NO_IMPLEMENT(); }
  CosTransactions::Control_ptr create_subtransaction() override { throw CORBA::NO_IMPLEMENT(); }
  CosTransactions::PropagationContext* get_txcontext() override { throw CORBA::NO_IMPLEMENT(); }
};

class TestControl : public virtual POA_CosTransactions::Control {
 public:
  // The coordinator may be nil. It is duplicated because m_coordinator releases its reference at
  // the end, while the caller still holds its own.
  explicit TestControl(CosTransactions::Coordinator_ptr coordinator)
      : m_coordinator(CosTransactions::Coordinator::_duplicate(coordinator)) {}
  CosTransactions::Terminator_ptr get_terminator() override {
    return CosTransactions::Terminator::_nil();
  }
  CosTransactions::Coordinator_ptr get_coordinator() override {
    // The caller releases what it gets, so it needs a reference of its own.
    return CosTransactions::Coordinator::_duplicate(m_coordinator.in());
  }

 private:
  CosTransactions::Coordinator_var m_coordinator;
};

// A transaction of the test's own: a coordinator and its control, active in
// the root POA.
struct Transaction {
  // Empty when the transaction was made without a coordinator, so tests must not use it or
  // coordinator_id then. The ids are kept so that a test can deactivate either object; the
  // control's servant is not kept, as the POA holds it.
  PortableServer::Servant_var<StatusCoordinator> coordinator_servant;
  PortableServer::ObjectId_var coordinator_id;
  PortableServer::ObjectId_var control_id;
  CosTransactions::Control_var control;
};

class TransactionCurrent : public testing::Test {
 protected:
  TransactionCurrent() {
    m_current = current_of(m_orb.orb());
  }
  ~TransactionCurrent() override {
    // Leave no association behind on this thread for the next test.
    m_current->resume(CosTransactions::Control::_nil());
  }

  // The result belongs to the caller, and the callers here put it straight into a Current_var.
  static CosTransactions::Current_ptr current_of(ZV_CORBA::ZV_ORB_ptr orb) {
    CORBA::Object_var obj = orb->resolve_initial_references("TransactionCurrent");
    return ZV_Test::narrow<CosTransactions::Current>(obj.in());
  }

  // With `with_coordinator` false the control has no coordinator to give.
  Transaction transaction(bool with_coordinator = true) {
    Transaction t;
    PortableServer::POA_ptr poa = m_orb.root_poa();
    CosTransactions::Coordinator_var coordinator;
    // The coordinator comes first because the control takes its reference when constructed.
    // Without one, `coordinator` stays nil and the control hands out nil.
    if (with_coordinator) {
      t.coordinator_servant = new StatusCoordinator;
      t.coordinator_id = poa->activate_object(t.coordinator_servant.in());
      coordinator = ZV_Test::narrow<CosTransactions::Coordinator>(
          CORBA::Object_var(poa->id_to_reference(t.coordinator_id.in())).in());
    }
    PortableServer::Servant_var<TestControl> control = new TestControl(coordinator.in());
    t.control_id = poa->activate_object(control.in());
    t.control = ZV_Test::narrow<CosTransactions::Control>(
        CORBA::Object_var(poa->id_to_reference(t.control_id.in())).in());
    return t;
  }

  // The calling thread's control is `expected` (nil for none).
  void expect_control(CosTransactions::Current_ptr current, CosTransactions::Control_ptr expected) {
    CosTransactions::Control_var control = current->get_control();
    if (CORBA::is_nil(expected)) {
      EXPECT_TRUE(CORBA::is_nil(control.in()));
    } else {
      // ASSERT leaves just this function, not the calling test, but it does keep the next line
      // from calling through a nil reference.
      ASSERT_FALSE(CORBA::is_nil(control.in()));
      // Equivalence is used because two references to one object need not be the same pointer.
      EXPECT_TRUE(control->_is_equivalent(expected));
    }
  }

  // Declared before m_current so that it is destroyed after it: the reference is released while
  // the ORB still exists.
  ZV_Test::TestOrb m_orb;
  CosTransactions::Current_var m_current;
};

TEST_F(TransactionCurrent, IsOneObjectPerOrb) {
  CosTransactions::Current_var again = current_of(m_orb.orb());
  // Pointers are compared on purpose: a second lookup has to give the same object, not just an
  // equivalent one.
  EXPECT_EQ(again.in(), m_current.in());
}

TEST_F(TransactionCurrent, HasNoTransactionAtFirst) {
  expect_control(m_current, CosTransactions::Control::_nil());
  EXPECT_EQ(m_current->get_status(), CosTransactions::StatusNoTransaction);
  // With nothing to suspend, the answer is nil and not an exception.
  EXPECT_TRUE(CORBA::is_nil(CosTransactions::Control_var(m_current->suspend()).in()));
}

TEST_F(TransactionCurrent, ResumeSuspendAndNilResumeSetAndClearTheAssociation) {
  Transaction t1 = transaction();
  Transaction t2 = transaction();

  m_current->resume(t1.control.in());
  expect_control(m_current, t1.control.in());
  expect_control(m_current, t1.control.in());  // get_control does not clear it

  // Suspending both returns the control and clears the association, so the control must be kept to
  // resume the transaction later.
  CosTransactions::Control_var suspended = m_current->suspend();
  ASSERT_FALSE(CORBA::is_nil(suspended.in()));
  EXPECT_TRUE(suspended->_is_equivalent(t1.control.in()));
  expect_control(m_current, CosTransactions::Control::_nil());
  EXPECT_EQ(m_current->get_status(), CosTransactions::StatusNoTransaction);

  m_current->resume(suspended.in());
  // No suspend is needed in between: resume drops t1 and puts t2 in its place.
  m_current->resume(t2.control.in());  // replaces
  expect_control(m_current, t2.control.in());
  m_current->resume(CosTransactions::Control::_nil());
  expect_control(m_current, CosTransactions::Control::_nil());
  // After a nil resume there is nothing left to suspend, just as on a thread that never had a
  // transaction.
  EXPECT_TRUE(CORBA::is_nil(CosTransactions::Control_var(m_current->suspend()).in()));
}

TEST_F(TransactionCurrent, GetStatusAsksTheTransaction) {
  Transaction t = transaction();
  m_current->resume(t.control.in());
  for (Status s : {CosTransactions::StatusActive, CosTransactions::StatusMarkedRollback,
                   CosTransactions::StatusCommitted}) {
    // The status changes behind the Current's back, so a remembered answer would be wrong from the
    // second round on.
    t.coordinator_servant->status = s;
    EXPECT_EQ(m_current->get_status(), s);
  }
  // One question for each of the three get_status calls: none was answered from memory and none
  // was asked twice.
  EXPECT_EQ(t.coordinator_servant->asked, 3);
}

TEST_F(TransactionCurrent, TheAssociationBelongsToTheThread) {
  Transaction mine = transaction();
  Transaction theirs = transaction();
  // The two transactions differ in status, so an answer taken from the wrong thread's transaction
  // would show.
  theirs.coordinator_servant->status = CosTransactions::StatusMarkedRollback;
  m_current->resume(mine.control.in());

  // The new thread must start without a transaction although this one already has one. The lambda
  // borrows locals by reference, so it has to be joined before they go.
  std::thread other([&] {
    expect_control(m_current, CosTransactions::Control::_nil());
    EXPECT_EQ(m_current->get_status(), CosTransactions::StatusNoTransaction);
    m_current->resume(theirs.control.in());
    expect_control(m_current, theirs.control.in());
    EXPECT_EQ(m_current->get_status(), CosTransactions::StatusMarkedRollback);
  });
  other.join();
  // The other thread's resume went through the same Current object, yet this thread's association
  // is unchanged.
  expect_control(m_current, mine.control.in());
  EXPECT_EQ(m_current->get_status(), CosTransactions::StatusActive);

  // A thread has one current transaction, whichever ORB's Current it asks.
  ZV_Test::TestOrb::Options options;
  options.id = "second";
  ZV_Test::TestOrb second(options);
  CosTransactions::Current_var second_current = current_of(second.orb());
  // The objects differ but the next check finds the same control through both, so the association
  // is kept for the thread and not inside a Current.
  EXPECT_NE(second_current.in(), m_current.in());
  expect_control(second_current, mine.control.in());
}

TEST_F(TransactionCurrent, GetStatusIsNoTransactionWhenTheTransactionIsGone) {
  enum class Gone { Control, Coordinator, NoCoordinator };
  for (Gone gone : {Gone::Control, Gone::Coordinator, Gone::NoCoordinator}) {
    SCOPED_TRACE(static_cast<int>(gone));
    // The control is missing in the first case and the coordinator in the second. In the third the
    // control can be called but has no coordinator to give.
    Transaction t = transaction(gone != Gone::NoCoordinator);
    m_current->resume(t.control.in());
    // Seeing StatusActive first proves that the transaction could be reached, so the later answer
    // comes from the deactivation. Without a coordinator there is no such earlier state to check.
    if (gone != Gone::NoCoordinator) {
      EXPECT_EQ(m_current->get_status(), CosTransactions::StatusActive);
    }
    PortableServer::POA_ptr poa = m_orb.root_poa();
    // Deactivating leaves the reference in place but calls through it fail. Here get_coordinator
    // can no longer be reached; in the next case it still answers and the failure comes one step
    // later, at the coordinator's get_status.
    if (gone == Gone::Control) poa->deactivate_object(t.control_id.in());
    if (gone == Gone::Coordinator) poa->deactivate_object(t.coordinator_id.in());
    // The failed call must not reach the caller as an exception.
    EXPECT_EQ(m_current->get_status(), CosTransactions::StatusNoTransaction);
    // The association itself stays until it is changed.
    expect_control(m_current, t.control.in());
  }
}

}  // namespace
