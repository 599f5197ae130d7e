#include "interposition/InterposedResourceImpl.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "service/DecisionRecorder.h"
#include "service/ObjectIds.h"
#include "coordinator/TransactionImpl.h"
#include "service/Vocabulary.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/ots/OTID.h"
#include "timeout/Timeout.h"
#include "watch/TransactionWatch.h"

namespace Log = ZV_OTS_Vesk_Logging;

namespace {

// A ping waits at most this long for the superior's answer (less when the
// call time-out is shorter), so that a superior that hangs holds one of
// the time-out manager's workers for no longer.
constexpr CORBA::ULong kMaxPingWaitMs = 30000;

// Requests that omniORB still dispatches while a deactivation is pending get
// what the POA answers once the object is gone.
void refuse_if(bool gone) {
  if (gone) throw CORBA::OBJECT_NOT_EXIST(omni::OBJECT_NOT_EXIST_NoMatch, CORBA::COMPLETED_NO);
}

}  // namespace

ZV_OTS_Vesk_InterposedResourceImpl::ZV_OTS_Vesk_InterposedResourceImpl(
    ZV_OTS_Vesk_TransactionImpl* subordinate, CORBA::ULong ping_period,
    PortableServer::POA_ptr poa, ZV_OTS_Vesk_ORBServices* services,
    ZV_OTS_Vesk_TransactionDirectory* directory)
    : m_own(ZV_CORBA::adopt(this)),
      m_ping_period(ping_period),
      m_poa(PortableServer::POA::_duplicate(poa)),
      m_services(ZV_OTS_Vesk_ORBServicesRef::share(services)),
      m_registry(ZV_OTS_Vesk_DirectoryRef::share(directory)),
      m_transaction(ZV_CORBA::share(subordinate)),
      m_object_id(ZV_OTS_Vesk_ObjectIds::interposed_resource(
          subordinate->otid(), subordinate->origin() ? subordinate->origin()->serial : 0)) {}

ZV_OTS_Vesk_InterposedResourceImpl::~ZV_OTS_Vesk_InterposedResourceImpl() {
  if (m_ping) m_ping->cancel();  // only when a ping could not be taken away (never normally)
}

PortableServer::POA_ptr ZV_OTS_Vesk_InterposedResourceImpl::_default_POA() {
  return PortableServer::POA::_duplicate(m_poa.in());
}

CosTransactions::Resource_ptr ZV_OTS_Vesk_InterposedResourceImpl::activate() {
  const auto hold = ZV_CORBA::share(this);
  ZV_MutexLock lock(m_mutex);
  m_poa->activate_object_with_id(m_object_id, this);
  m_active = true;
  // By its id: a POA with a default servant allows one servant several ids
  // and so cannot tell the id from the servant.
  CORBA::Object_var obj = m_poa->id_to_reference(m_object_id);
  m_self = CosTransactions::Resource::_narrow(obj.in());
  m_registry->add(m_transaction->otid(), this, 0);
  m_listed = true;
  if (ZV_OTS_Vesk_TransactionWatch* watch = m_services->transaction_watch()) {
    watch->interposed_activated();
  }
  return CosTransactions::Resource::_duplicate(m_self.in());
}

void ZV_OTS_Vesk_InterposedResourceImpl::set_recovery_coordinator(
    CosTransactions::RecoveryCoordinator_ptr rc) {
  const auto hold = ZV_CORBA::share(this);
  ZV_MutexLock lock(m_mutex);
  m_recovery_coordinator = CosTransactions::RecoveryCoordinator::_duplicate(rc);
  if (!CORBA::is_nil(m_recovery_coordinator.in())) {
    std::uint64_t wait = std::min<std::uint64_t>(ping_period_ms(), kMaxPingWaitMs);
    const CORBA::Long call_timeout = m_services->call_timeout();
    if (call_timeout > 0) wait = std::min<std::uint64_t>(wait, static_cast<std::uint64_t>(call_timeout));
    omniORB::setClientCallTimeout(m_recovery_coordinator.in(),
                                  static_cast<CORBA::ULong>(std::max<std::uint64_t>(wait, 1000)));
  }
  schedule_ping();
}

void ZV_OTS_Vesk_InterposedResourceImpl::schedule_ping() {
  if (m_ping) return;
  try {
    m_ping = std::make_unique<ZV_OTS_Vesk_Timeout>(
        m_services->timeout_manager(),
        m_retry_ms > 0 ? std::min(m_retry_ms, ping_period_ms()) : ping_period_ms(), this);
    m_ping_hold = ZV_CORBA::share(this);
  } catch (...) {
    // No ping then.
  }
}

void ZV_OTS_Vesk_InterposedResourceImpl::cancel_ping() {
  if (!m_ping) return;
  const bool never_fires = m_ping->cancel();
  m_ping.reset();
  if (never_fires) {
    // Dropped here: the caller holds a reference of its own meanwhile.
    m_ping_hold.reset();
  } else {
    // The manager has taken the ping to call it back: its callback is on
    // its way and drops the reference itself.
    m_taken_ping_holds.push_back(std::move(m_ping_hold));
  }
}

void ZV_OTS_Vesk_InterposedResourceImpl::deactivate() {
  if (m_deactivated) return;
  m_deactivated = true;
  m_phase = Phase::kDone;
  cancel_ping();
  m_self = CosTransactions::Resource::_nil();
  // Only an activation of its own: after a failed one, the id may be
  // another import's object that is still leaving the POA.
  if (m_active) {
    try {
      m_poa->deactivate_object(m_object_id);
    } catch (const PortableServer::POA::ObjectNotActive&) {
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      // The POA is gone with its ORB.
    }
  }
  if (m_listed) {
    m_listed = false;
    m_registry->remove(m_transaction->otid(), this);
    if (ZV_OTS_Vesk_TransactionWatch* watch = m_services->transaction_watch()) {
      watch->interposed_deactivated();
    }
  }
  // The creation reference; every caller holds one of its own.
  m_own.reset();
}

void ZV_OTS_Vesk_InterposedResourceImpl::discard() {
  const auto hold = ZV_CORBA::share(this);
  ZV_MutexLock lock(m_mutex);
  deactivate();
}

CosTransactions::Vote ZV_OTS_Vesk_InterposedResourceImpl::prepare() {
  const auto hold = ZV_CORBA::share(this);
  // Where a restarted service asks for the outcome, should the vote be
  // recorded.
  CosTransactions::RecoveryCoordinator_var superior;
  CosTransactions::Resource_var self;
  {
    ZV_MutexLock lock(m_mutex);
    refuse_if(m_deactivated);
    if (m_phase != Phase::kActive) return CosTransactions::VoteRollback;
    m_phase = Phase::kPreparing;
    cancel_ping();
    superior = CosTransactions::RecoveryCoordinator::_duplicate(m_recovery_coordinator.in());
    self = CosTransactions::Resource::_duplicate(m_self.in());
  }
  CosTransactions::Vote vote = CosTransactions::VoteRollback;
  try {
    vote = m_transaction->prepare_subordinate(superior.in(), self.in());
  } catch (...) {
    // A subordinate that cannot prepare votes to roll back.
  }
  bool vote_commit = vote == CosTransactions::VoteCommit;
  ZV_MutexLock lock(m_mutex);
  if (vote == CosTransactions::VoteReadOnly) {
    // The subordinate changed nothing and has ended: no second phase.
    deactivate();
    return CosTransactions::VoteReadOnly;
  }
  if (vote_commit && m_rollback_wanted) {
    // The superior's rollback arrived while the vote was made.
    m_phase = Phase::kCompleting;
    {
      ZV_MutexUnlock unlock(m_mutex);
      try {
        m_transaction->rollback();
      } catch (...) {
      }
    }
    vote_commit = false;
  }
  if (!vote_commit) {
    m_rolled_back = true;
    deactivate();
    return CosTransactions::VoteRollback;
  }
  // Prepared: the superior decides, and the ping goes on so that a
  // superior that is gone does not leave the subordinate in doubt for good.
  m_phase = Phase::kPrepared;
  m_prepared_at = std::chrono::steady_clock::now();
  schedule_ping();
  return CosTransactions::VoteCommit;
}

void ZV_OTS_Vesk_InterposedResourceImpl::rollback() {
  const auto hold = ZV_CORBA::share(this);
  {
    ZV_MutexLock lock(m_mutex);
    if (m_heuristic == Heuristic::kRollback && m_phase == Phase::kDone && !m_deactivated) {
      // Rolled back on its own already, as the superior decides now: the
      // heuristic needs no report, so there is nothing left to forget.
      deactivate();
      ZV_MutexUnlock unlock(m_mutex);
      heuristics_answered();
      return;
    }
    if (m_rolled_back) return;
    refuse_if(m_deactivated);
    switch (m_phase) {
      case Phase::kPreparing:
        // prepare rolls the subordinate back once its vote is made.
        m_rollback_wanted = true;
        m_rolled_back = true;
        return;
      case Phase::kCompleting:
        throw CORBA::BAD_INV_ORDER(ZV_OTS_Vesk_Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO);
      default:
        break;
    }
    m_rolled_back = true;
    m_phase = Phase::kCompleting;
    cancel_ping();
  }
  try {
    m_transaction->rollback();
  } catch (const CORBA::SystemException&) {
    ZV_MutexLock lock(m_mutex);
    deactivate();
    throw;
  }
  ZV_MutexLock lock(m_mutex);
  deactivate();
}

void ZV_OTS_Vesk_InterposedResourceImpl::commit() {
  {
    ZV_MutexLock lock(m_mutex);
    refuse_if(m_deactivated);
    // A commit repeated after a heuristic outcome hears that outcome again,
    // as the first commit did.
    switch (m_heuristic) {
      case Heuristic::kHazard:
        throw CosTransactions::HeuristicHazard();
      case Heuristic::kRollback:
        throw CosTransactions::HeuristicRollback();
      case Heuristic::kNone:
        break;
    }
    if (m_phase != Phase::kPrepared) {
      // Not prepared: the one-phase commit, which explains a failure in
      // its own terms.
      ZV_MutexUnlock unlock(m_mutex);
      commit_one_phase();
      return;
    }
  }
  commit_prepared_subordinate(false);
}

void ZV_OTS_Vesk_InterposedResourceImpl::commit_one_phase() {
  const auto hold = ZV_CORBA::share(this);
  {
    ZV_MutexLock lock(m_mutex);
    refuse_if(m_deactivated);
    switch (m_heuristic) {
      case Heuristic::kHazard:
        throw CosTransactions::HeuristicHazard();
      case Heuristic::kRollback:
        throw CORBA::TRANSACTION_ROLLEDBACK(ZV_OTS_Vesk_Minor::COMMIT_FAILED, CORBA::COMPLETED_YES);
      case Heuristic::kNone:
        break;
    }
    if (m_rolled_back) {
      // The ping rolled the subordinate back: the superior was taken for gone.
      throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
    }
    if (m_phase == Phase::kPreparing || m_phase == Phase::kCompleting) {
      throw CORBA::BAD_INV_ORDER(ZV_OTS_Vesk_Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO);
    }
    if (m_phase == Phase::kPrepared) {
      ZV_MutexUnlock unlock(m_mutex);
      commit_prepared_subordinate(true);
      return;
    }
    m_phase = Phase::kCompleting;
    cancel_ping();
  }
  try {
    m_transaction->commit(true);
  } catch (const CosTransactions::HeuristicHazard&) {
    // Stays active until the superior forgets it.
    ZV_MutexLock lock(m_mutex);
    m_heuristic = Heuristic::kHazard;
    m_phase = Phase::kDone;
    throw;
  } catch (const CORBA::SystemException&) {
    ZV_MutexLock lock(m_mutex);
    deactivate();
    throw;
  }
  ZV_MutexLock lock(m_mutex);
  deactivate();
}

void ZV_OTS_Vesk_InterposedResourceImpl::commit_prepared_subordinate(bool one_phase) {
  const auto hold = ZV_CORBA::share(this);
  {
    ZV_MutexLock lock(m_mutex);
    refuse_if(m_deactivated);
    if (m_phase != Phase::kPrepared) {
      throw CORBA::BAD_INV_ORDER(ZV_OTS_Vesk_Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO);
    }
    m_phase = Phase::kCompleting;
    cancel_ping();
  }
  bool heuristic_hazard = false;
  CosTransactions::Status status = CosTransactions::StatusUnknown;
  try {
    status = m_transaction->commit_prepared(heuristic_hazard);
  } catch (...) {
  }
  ZV_MutexLock lock(m_mutex);
  if (status == CosTransactions::StatusCommitted && !heuristic_hazard) {
    deactivate();
    return;
  }
  // The subordinate did not commit as voted: the superior must hear it,
  // and the resource remembers it until the superior forgets.
  m_phase = Phase::kDone;
  if (status == CosTransactions::StatusRolledBack) {
    m_heuristic = Heuristic::kRollback;
    if (one_phase) {
      throw CORBA::TRANSACTION_ROLLEDBACK(ZV_OTS_Vesk_Minor::COMMIT_FAILED, CORBA::COMPLETED_YES);
    }
    throw CosTransactions::HeuristicRollback();
  }
  m_heuristic = Heuristic::kHazard;
  throw CosTransactions::HeuristicHazard();
}

void ZV_OTS_Vesk_InterposedResourceImpl::forget() {
  const auto hold = ZV_CORBA::share(this);
  {
    ZV_MutexLock lock(m_mutex);
    refuse_if(m_deactivated);
    deactivate();
  }
  heuristics_answered();
}

void ZV_OTS_Vesk_InterposedResourceImpl::handle_timeout() {
  // The ping record's reference goes at the very end: this callback is the
  // last use it guaranteed.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_InterposedResourceImpl> record;

  Phase asked_in;
  CosTransactions::RecoveryCoordinator_var rc;
  CosTransactions::Resource_var self;
  {
    ZV_MutexLock lock(m_mutex);
    if (!m_taken_ping_holds.empty()) {
      // The callback of a ping that a completion took away after the
      // manager had taken it. Which callback ends this way does not matter:
      // one the armed ping, if any, has not fired yet cannot be here, so
      // the one that goes on below always finds its record fired.
      record = std::move(m_taken_ping_holds.back());
      m_taken_ping_holds.pop_back();
      return;
    }
    record = std::move(m_ping_hold);
    if (!m_ping) return;
    m_ping.reset();  // off the manager's list already
    if (m_deactivated) return;
    if (m_phase != Phase::kActive && m_phase != Phase::kPrepared) return;  // completing
    asked_in = m_phase;
    rc = CosTransactions::RecoveryCoordinator::_duplicate(m_recovery_coordinator.in());
    self = CosTransactions::Resource::_duplicate(m_self.in());
  }

  // Asked without the lock: the superior may be calling this resource at
  // the same moment.
  enum class Answer { kThere, kGone, kUnreachable } answer = Answer::kThere;
  std::string unreachable_why;
  CosTransactions::Status status = CosTransactions::StatusUnknown;
  try {
    status = rc->replay_completion(self.in());
    if (status == CosTransactions::StatusNoTransaction) {
      answer = Answer::kGone;
    } else if (status < CosTransactions::StatusActive ||
               status > CosTransactions::StatusRollingBack) {
      // An answer that says nothing of the transaction.
      answer = Answer::kUnreachable;
      unreachable_why = "an answer of no use";
    }
  } catch (const CosTransactions::NotPrepared&) {
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    answer = Answer::kGone;
  } catch (const CORBA::SystemException& e) {
    answer = Answer::kUnreachable;
    unreachable_why = ZV_CORBA::describe_exception(e);
  }

  // Before its vote the subordinate may roll back whenever the superior
  // fails to answer. After a commit vote only the superior decides: it
  // rolls back when the superior says it rolled back or knows no such
  // transaction, commits when it says it committed, and otherwise stays
  // prepared, also while the superior cannot be reached, unless the
  // operator bounded that wait (then a heuristic rollback).
  enum { kWait, kRollBack, kCommit, kHeuristicRollBack } decision = kWait;
  if (asked_in != Phase::kPrepared) {
    if (answer != Answer::kThere) decision = kRollBack;
  } else if (answer == Answer::kGone || status == CosTransactions::StatusRolledBack) {
    decision = kRollBack;
  } else if (answer == Answer::kThere && status == CosTransactions::StatusCommitted) {
    decision = kCommit;
  }
  bool report_unreachable = false;
  std::uint64_t waited_s = 0;
  {
    ZV_MutexLock lock(m_mutex);
    // The superior acted meanwhile: it decides.
    if (m_deactivated || m_phase != asked_in) return;
    if (asked_in == Phase::kPrepared) {
      if (answer == Answer::kUnreachable) {
        report_unreachable = !m_superior_unreachable;
        m_superior_unreachable = true;
        m_retry_ms = m_retry_ms == 0 ? 1000 : std::min(m_retry_ms * 2, ping_period_ms());
        const CORBA::Long limit = m_services->prepared_wait_limit();
        waited_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::steady_clock::now() - m_prepared_at)
                                                  .count());
        if (limit > 0 && waited_s >= static_cast<std::uint64_t>(limit)) {
          decision = kHeuristicRollBack;
        }
      } else {
        m_superior_unreachable = false;
        m_retry_ms = 0;
      }
    }
    if (decision == kWait) {
      schedule_ping();
    } else {
      m_phase = Phase::kCompleting;
      if (decision != kCommit) m_rolled_back = true;
    }
  }
  if (report_unreachable && m_services->log_enabled(Log::ERROR)) {
    try {
      m_services->report_event(
          Log::PREPARED_SUPERIOR_UNREACHABLE, Log::ERROR,
          Log::make_params({ZV_OTS_OTID::to_string(m_transaction->otid()), unreachable_why}));
    } catch (...) {
    }
  }
  switch (decision) {
    case kWait:
      return;
    case kRollBack:
      roll_back_alone();
      return;
    case kCommit:
      commit_alone();
      return;
    case kHeuristicRollBack:
      roll_back_heuristically(waited_s);
      return;
  }
}

void ZV_OTS_Vesk_InterposedResourceImpl::roll_back_heuristically(std::uint64_t waited_s) {
  if (m_services->log_enabled(Log::ERROR)) {
    try {
      m_services->report_event(
          Log::PREPARED_WAIT_LIMIT_PASSED, Log::ERROR,
          Log::make_params({ZV_OTS_OTID::to_string(m_transaction->otid()),
                            CORBA::Long(std::min<std::uint64_t>(waited_s, INT32_MAX))}));
    } catch (...) {
    }
  }
  m_transaction->note_heuristic("HeuristicRollback");
  try {
    m_transaction->rollback();
  } catch (...) {
  }
  // Kept where the operator sees it (with two-phase commit the decision
  // log), until the superior forgets it or an operator clears it.
  if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_services->decision_recorder()) {
    CosTransactions::Resource_var self;
    {
      ZV_MutexLock lock(m_mutex);
      self = CosTransactions::Resource::_duplicate(m_self.in());
    }
    try {
      recorder->record_heuristic(m_transaction->otid(), m_services->object_to_string(self.in()),
                                 "HeuristicRollback");
    } catch (...) {
    }
  }
  // The resource stays for the superior, which hears the heuristic when it
  // decides, until it forgets it.
  ZV_MutexLock lock(m_mutex);
  cancel_ping();
  m_heuristic = Heuristic::kRollback;
  m_phase = Phase::kDone;
}

void ZV_OTS_Vesk_InterposedResourceImpl::heuristics_answered() {
  if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_services->decision_recorder()) {
    try {
      recorder->forget_heuristics(m_transaction->otid());
    } catch (...) {
    }
  }
}

void ZV_OTS_Vesk_InterposedResourceImpl::roll_back_alone() {
  if (ZV_OTS_Vesk_TransactionWatch* watch = m_services->transaction_watch()) {
    watch->count_superior_gone();
  }
  if (m_services->log_enabled(Log::ERROR)) {
    std::string id = ZV_OTS_OTID::to_string(m_transaction->otid());
    try {
      m_services->report_event(Log::SUPERIOR_GONE, Log::ERROR, Log::make_params({id}));
    } catch (...) {
    }
  }
  try {
    m_transaction->rollback();
  } catch (const CORBA::SystemException& e) {
    if (m_services->log_enabled(Log::ERROR)) {
      try {
        m_services->report_event(Log::ROLLBACK_REQUEST_EXCEPTION, Log::ERROR,
                                      Log::make_params({ZV_CORBA::describe_exception(e)}));
      } catch (...) {
      }
    }
  } catch (...) {
  }
  ZV_MutexLock lock(m_mutex);
  deactivate();
}

void ZV_OTS_Vesk_InterposedResourceImpl::commit_alone() {
  bool heuristic_hazard = false;
  try {
    m_transaction->commit_prepared(heuristic_hazard);
  } catch (...) {
  }
  ZV_MutexLock lock(m_mutex);
  deactivate();
}
