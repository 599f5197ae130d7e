// Test participants: a Resource and a Synchronization whose calls are
// recorded in a CallLog ("NAME.operation") and whose answers are scripted.
#ifndef ZV_TESTS_SUPPORT_PARTICIPANTS_H
#define ZV_TESTS_SUPPORT_PARTICIPANTS_H

#include <CosTransactions.hh>
#include <ZV_OTS_Vesk.hh>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/CallLog.h"

namespace ZV_Test {

// What a scripted operation does after recording its call.
enum class Fault {
  None,
  HeuristicCommit,
  HeuristicRollback,
  HeuristicHazard,
  HeuristicMixed,
  NotPrepared,
  ObjectNotExist,        // CORBA::OBJECT_NOT_EXIST
  TransactionRolledBack, // CORBA::TRANSACTION_ROLLEDBACK
  CommFailure,           // CORBA::COMM_FAILURE
  Unknown,               // CORBA::UNKNOWN
  BadInvOrder,           // CORBA::BAD_INV_ORDER
  CxxException,          // a std::runtime_error (in-process callers only)
};

// Throws what `fault` names; returns for Fault::None.
void raise_fault(Fault fault);

// "StatusCommitted", "StatusRolledBack", ...
std::string status_name(CosTransactions::Status status);

class TestResource : public virtual POA_CosTransactions::Resource {
 public:
  TestResource(CallLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}

  std::atomic<Fault> on_prepare{Fault::None};
  std::atomic<Fault> on_rollback{Fault::None};
  std::atomic<Fault> on_commit{Fault::None};
  std::atomic<Fault> on_commit_one_phase{Fault::None};
  std::atomic<Fault> on_forget{Fault::None};
  std::atomic<CosTransactions::Vote> vote{CosTransactions::VoteCommit};
  // Runs in every operation after the call is recorded and before the
  // fault is raised, with the operation's name. May be set at any time:
  // the participant's calls may come from the ORB's threads meanwhile.
  class Hook {
   public:
    Hook& operator=(std::function<void(const std::string&)> f) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_f = std::move(f);
      return *this;
    }
    // Runs the hook set last, if any (outside the lock: it may block).
    void operator()(const std::string& op) {
      std::function<void(const std::string&)> f;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        f = m_f;
      }
      if (f) f(op);
    }

   private:
    std::mutex m_mutex;
    std::function<void(const std::string&)> m_f;
  };
  Hook hook;

  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

 protected:
  // Records "NAME.op" and runs the hook.
  void enter(const char* op);

 private:
  CallLog& m_log;
  const std::string m_name;
};

// A resource that cannot prepare (ZV_OTS_Vesk::LastResource): a
// TestResource whose outcome() answers, in turn, what `answers` holds (a
// status, or a fault raised), then `settled`; it records "NAME.outcome"
// and "NAME.forget_outcome".
class TestLastResource : public TestResource, public virtual POA_ZV_OTS_Vesk::LastResource {
 public:
  using TestResource::TestResource;
  using Answer = std::variant<Fault, CosTransactions::Status>;
  // Sets the answers to come. Any thread.
  void answer(std::vector<Answer> answers, CosTransactions::Status settled);

  CosTransactions::Status outcome() override;
  void forget_outcome() override;

 private:
  std::mutex m_mutex;
  std::deque<Answer> m_answers;
  CosTransactions::Status m_settled = CosTransactions::StatusUnknown;
};

class TestSynchronization : public virtual POA_CosTransactions::Synchronization {
 public:
  TestSynchronization(CallLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}

  std::atomic<Fault> on_before{Fault::None};
  std::atomic<Fault> on_after{Fault::None};
  // Runs inside before_completion, after the call is recorded and before
  // on_before is raised. Set before the synchronization is registered.
  std::function<void()> before_action;
  // Runs inside after_completion, after the call is recorded. Set before
  // the synchronization is registered.
  std::function<void()> after_action;

  void before_completion() override;
  // Records "NAME.after_completion(StatusName)".
  void after_completion(CosTransactions::Status status) override;

 private:
  CallLog& m_log;
  const std::string m_name;
};

}  // namespace ZV_Test

#endif
