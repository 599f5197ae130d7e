#include "coordinator/TransactionImpl.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string_view>

#include "coordinator/TwoPhaseCommit.h"
#include "service/DecisionRecorder.h"
#include "service/ObjectIds.h"
#include "service/Vocabulary.h"
#include "platform/orb/MinorCodeNames.h"
#include "platform/base/CountedPtr.h"
#include "platform/ots/ContextPropagation.h"
#include "platform/ots/OTID.h"
#include "platform/ots/ThreadTransaction.h"
#include "timeout/Timeout.h"

#include <omniORB4/omniORB.h>

namespace Log = ZV_OTS_Vesk_Logging;
namespace Minor = ZV_OTS_Vesk_Minor;
using CosTransactions::Status;

namespace {

// Moves `from` into `to`: the tid's buffer changes hands instead of being
// copied (otid_t, as the mapping makes it, has no move of its own).
void take_otid(CosTransactions::otid_t& to, CosTransactions::otid_t& from) {
  to.formatID = from.formatID;
  to.bqual_length = from.bqual_length;
  const CORBA::ULong n = from.tid.length();
  const CORBA::ULong max = from.tid.maximum();
  CORBA::Octet* buffer = from.tid.get_buffer(true);
  if (buffer) {
    to.tid.replace(max, n, buffer, true);
  } else {
    to.tid = from.tid;  // a sequence that does not own its buffer
  }
}

// Whether `r` is a resource that cannot prepare: told by the type its
// reference names, without a call.
bool is_last_resource(CORBA::Object_ptr r) {
  if (CORBA::is_nil(r)) return false;
  const char* id = r->_PR_getobj()->_mostDerivedRepoId();
  return id && std::string_view(id) == ZV_OTS_Vesk::LastResource::_PD_repoId;
}

}  // namespace

// What the two-phase completion asks of the transaction; each operation is
// called without the transaction's lock and takes it where it must.
class ZV_OTS_Vesk_TransactionImpl::TwoPhaseHost final : public ZV_OTS_Vesk_TwoPhaseCommit::Host {
 public:
  // `vote_recorded`: an imported transaction whose commit vote is in the
  // log, completing as its superior said.
  explicit TwoPhaseHost(ZV_OTS_Vesk_TransactionImpl& tx, bool vote_recorded = false)
      : m_tx(tx), m_vote_recorded(vote_recorded) {}

  bool may_call(CORBA::Object_ptr resource) override {
    ZV_MutexLock lock(m_tx.m_mutex);
    return m_tx.may_call(resource);
  }
  void phase(CosTransactions::Status status) override {
    m_committing = status == CosTransactions::StatusCommitting;
    ZV_MutexLock lock(m_tx.m_mutex);
    m_tx.m_status = status;
  }
  Recorded record_commit(const std::vector<CosTransactions::Resource_ptr>& prepared) override {
    ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder();
    // Without a place to keep it the decision cannot be made durable.
    if (!recorder) return Recorded::kNotWritten;
    const std::vector<std::string> participants = texts(prepared);
    using R = ZV_OTS_Vesk_DecisionRecorder::Recorded;
    try {
      switch (recorder->record_commit(m_tx.m_otid, participants)) {
        case R::kDurable:
          m_durable = true;
          return Recorded::kDurable;
        case R::kNotWritten:
          return Recorded::kNotWritten;
        case R::kInDoubt:
          return Recorded::kInDoubt;
      }
    } catch (...) {
    }
    return Recorded::kInDoubt;
  }
  Recorded record_last(const std::vector<CosTransactions::Resource_ptr>& prepared,
                       ZV_OTS_Vesk::LastResource_ptr last) override {
    ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder();
    if (!recorder) return Recorded::kNotWritten;
    using R = ZV_OTS_Vesk_DecisionRecorder::Recorded;
    try {
      switch (recorder->record_last(m_tx.m_otid, m_tx.m_per_orb_state->object_to_string(last),
                                    texts(prepared))) {
        case R::kDurable:
          return Recorded::kDurable;
        case R::kNotWritten:
          return Recorded::kNotWritten;
        case R::kInDoubt:
          return Recorded::kInDoubt;
      }
    } catch (...) {
    }
    return Recorded::kInDoubt;
  }
  void ask_last_later(const std::vector<CosTransactions::Resource_ptr>& prepared,
                      ZV_OTS_Vesk::LastResource_ptr last, const std::string&) override {
    ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder();
    if (!recorder) return;
    try {
      recorder->ask_last_later(m_tx.m_otid, m_tx.m_per_orb_state->object_to_string(last),
                               texts(prepared));
    } catch (...) {
      // The record stays without an end: the next start asks.
    }
  }
  void record_end() override {
    if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder()) {
      try {
        recorder->record_end(m_tx.m_otid);
      } catch (...) {
      }
    }
  }
  void deliver_later(const std::vector<CosTransactions::Resource_ptr>& undelivered) override {
    ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder();
    if (!recorder) return;
    const std::vector<std::string> participants = texts(undelivered);
    // A subordinate that heard its superior's commit but could not pass it
    // on to everyone makes that decision its own, durably, before it
    // answers: its superior may end the transaction on that answer and
    // then know nothing of it, so neither a restart of this process nor a
    // participant that asks here later may depend on asking the superior.
    if (m_vote_recorded) {
      try {
        recorder->record_commit(m_tx.m_otid, participants);
      } catch (...) {
        // The vote stays; a restart asks the superior, as before.
      }
    }
    try {
      recorder->deliver_later(m_tx.m_otid, participants);
    } catch (...) {
      // Without an end the decision is re-driven at the next start.
    }
  }
  void crash_point(const char* name) override {
    if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder()) {
      recorder->crash_point(name);
    }
  }
  void report_failure(bool commit, CosTransactions::Resource_ptr, const std::string& what) override {
    m_tx.report_resource_failure(commit, Log::ERROR, what);
  }
  void report_heuristic(CosTransactions::Resource_ptr resource, const char* name) override {
    m_tx.report_heuristic(resource, name, m_committing);
  }
  bool keep_heuristic(CosTransactions::Resource_ptr resource, const char* name) override {
    ZV_OTS_Vesk_DecisionRecorder* recorder = m_tx.m_per_orb_state->decision_recorder();
    if (!recorder) return true;  // nowhere to keep it
    try {
      return recorder->record_heuristic(m_tx.m_otid, m_tx.m_per_orb_state->object_to_string(resource),
                                        name);
    } catch (...) {
      return false;
    }
  }
  // Whether the decision to commit was made durable.
  bool durable() const { return m_durable; }

 private:
  std::vector<std::string> texts(const std::vector<CosTransactions::Resource_ptr>& resources) {
    std::vector<std::string> out;
    out.reserve(resources.size());
    for (CosTransactions::Resource_ptr r : resources) {
      out.push_back(m_tx.m_per_orb_state->object_to_string(r));
    }
    return out;
  }

  ZV_OTS_Vesk_TransactionImpl& m_tx;
  const bool m_vote_recorded;
  bool m_durable = false;
  // The engine is in its commit phase (told by phase(); the resources'
  // calls of one phase run on several threads, its phase changes on one).
  std::atomic<bool> m_committing{false};
};

ZV_OTS_Vesk_TransactionImpl::ZV_OTS_Vesk_TransactionImpl(
    CosTransactions::otid_t& otid, std::unique_ptr<const ImportOrigin> origin,
    CORBA::ULong time_out, PortableServer::POA_ptr poa, ZV_OTS_Vesk_ORBServices* services,
    ZV_OTS_Vesk_TransactionDirectory* directory)
    : m_poa(PortableServer::POA::_duplicate(poa)),
      m_per_orb_state(ZV_OTS_Vesk_ORBServicesRef::share(services)),
      m_registry(ZV_OTS_Vesk_DirectoryRef::share(directory)),
      m_timeout_period(time_out),
      m_origin(std::move(origin)),
      m_own(ZV_CORBA::adopt(this)) {
  take_otid(m_otid, otid);
  // Listed before the time-out is armed, so that its handler finds the
  // watch's record whole.
  m_watch.begin(m_per_orb_state->transaction_watch(), m_otid, m_timeout_period, imported());
  if (time_out != 0) {
    // Under the lock that the handler takes: a handler that a time-out
    // thread calls at once finds the record set.
    ZV_MutexLock lock(m_mutex);
    m_timeout_hold = ZV_CORBA::share(this);
    try {
      m_timeout = std::make_unique<ZV_OTS_Vesk_Timeout>(
          m_per_orb_state->timeout_manager(), static_cast<std::uint64_t>(time_out) * 1000u, this);
    } catch (...) {
      // Not made after all: the count of an object that is never finished
      // no longer matters.
      static_cast<void>(m_timeout_hold.release());
      static_cast<void>(m_own.release());
      throw;  // the watch's record ends with its destructor
    }
  }
}

ZV_OTS_Vesk_TransactionImpl::~ZV_OTS_Vesk_TransactionImpl() {
  if (m_timeout) {  // null after every completion and after the time-out
    m_timeout->cancel();
  }
}

bool ZV_OTS_Vesk_TransactionImpl::open(CORBA::ULong limit) {
  ZV_MutexLock lock(m_mutex);
  if (m_completion != Completion::kNone) {
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  }
  if (!m_registry->add(m_otid, this, limit)) return false;
  try {
    m_poa->activate_object_with_id(object_id(), this);
  } catch (...) {
    m_registry->remove(m_otid, this);
    throw;
  }
  m_opened.store(true, std::memory_order_release);
  return true;
}

bool ZV_OTS_Vesk_TransactionImpl::named_by(CosTransactions::Coordinator_ptr coordinator) {
  if (CORBA::is_nil(coordinator)) return false;
  // omniORB compares the object keys and, for objects of another process,
  // the addresses they are reached at; a reference that names an object of
  // this process compares by key.
  if (m_origin && coordinator->_is_equivalent(m_origin->superior.in())) return true;
  try {
    ZV_OTS_Vesk::Transaction_var self = self_reference();
    return coordinator->_is_equivalent(self.in());
  } catch (const CORBA::SystemException&) {
    return false;  // the POA is gone
  }
}

std::string ZV_OTS_Vesk_TransactionImpl::id_text() const { return ZV_OTS_OTID::to_string(m_otid); }

void ZV_OTS_Vesk_TransactionImpl::report(const Log::EventText& event, CORBA::UShort priority,
                                         const CORBA::AnySeq& params) {
  if (!m_per_orb_state->log_enabled(priority)) return;
  try {
    m_per_orb_state->report_event(event, priority, params);
  } catch (...) {
  }
}

void ZV_OTS_Vesk_TransactionImpl::bound_calls(CORBA::Object_ptr participant) const {
  const CORBA::Long ms = m_per_orb_state->call_timeout();
  if (ms > 0 && !CORBA::is_nil(participant)) {
    omniORB::setClientCallTimeout(participant, static_cast<CORBA::ULong>(ms));
  }
}

bool ZV_OTS_Vesk_TransactionImpl::may_call(CORBA::Object_ptr participant) {
  if (m_per_orb_state->prepare_call(participant)) return true;
  if (m_calls_not_made < 0xFFFF) ++m_calls_not_made;
  return false;
}

ZV_OTS_Vesk::Transaction_ptr ZV_OTS_Vesk_TransactionImpl::self_reference() {
  // With two-phase commit the POA has a default servant and so cannot find
  // a servant's activation: the reference is made from the id at once.
  if (m_life.load(std::memory_order_acquire) != kGone && !m_per_orb_state->two_phase_commit()) {
    // omniORB's answer for a servant in a request on it, or active once:
    // the reference of that activation, an existing one when there is.
    // A servant no longer active would be activated in _default_POA, the
    // transaction POA, which refuses implicit activation.
    try {
      return _this();
    } catch (const CORBA::SystemException&) {
    } catch (const PortableServer::POA::ServantNotActive&) {
    } catch (const PortableServer::POA::WrongPolicy&) {
    }
  }
  // Deactivated meanwhile: a reference that still names the object.
  CORBA::Object_var obj =
      m_poa->create_reference_with_id(object_id(), ZV_OTS_Vesk::Transaction::_PD_repoId);
  return ZV_OTS_Vesk::Transaction::_unchecked_narrow(obj.in());
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionImpl::control() {
  return self_as<CosTransactions::Control>();
}

ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> ZV_OTS_Vesk_TransactionImpl::take_timeout_record() {
  if (!m_timeout) return {};
  const bool never_fires = m_timeout->cancel();
  m_timeout.reset();
  // A callback already under way takes the record's reference itself.
  if (!never_fires) return {};
  return std::move(m_timeout_hold);
}

// --- Control -------------------------------------------------------------

CosTransactions::Terminator_ptr ZV_OTS_Vesk_TransactionImpl::get_terminator() {
  refuse_if_gone();
  return self_as<CosTransactions::Terminator>();
}

CosTransactions::Coordinator_ptr ZV_OTS_Vesk_TransactionImpl::get_coordinator() {
  refuse_if_gone();
  return self_as<CosTransactions::Coordinator>();
}

// --- Coordinator: queries ----------------------------------------------

Status ZV_OTS_Vesk_TransactionImpl::get_status() {
  refuse_if_gone();
  ZV_MutexLock lock(m_mutex);
  return m_status;
}

Status ZV_OTS_Vesk_TransactionImpl::get_parent_status() { return get_status(); }
Status ZV_OTS_Vesk_TransactionImpl::get_top_level_status() { return get_status(); }

CORBA::Boolean ZV_OTS_Vesk_TransactionImpl::is_same_transaction(
    CosTransactions::Coordinator_ptr tc) {
  refuse_unless_live();
  if (CORBA::is_nil(tc)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  bound_calls(tc);
  CosTransactions::PropagationContext_var ctx = tc->get_txcontext();
  return ZV_OTS_OTID::equals(m_otid, ctx->current.otid);
}

CORBA::Boolean ZV_OTS_Vesk_TransactionImpl::is_related_transaction(
    CosTransactions::Coordinator_ptr tc) {
  return is_same_transaction(tc);
}

CORBA::Boolean ZV_OTS_Vesk_TransactionImpl::is_ancestor_transaction(
    CosTransactions::Coordinator_ptr tc) {
  return is_same_transaction(tc);
}

CORBA::Boolean ZV_OTS_Vesk_TransactionImpl::is_descendant_transaction(
    CosTransactions::Coordinator_ptr tc) {
  return is_same_transaction(tc);
}

CORBA::Boolean ZV_OTS_Vesk_TransactionImpl::is_top_level_transaction() {
  refuse_unless_live();
  return true;
}

CORBA::ULong ZV_OTS_Vesk_TransactionImpl::hash_transaction() {
  refuse_unless_live();
  return ZV_OTS_OTID::hash(m_otid);
}

CORBA::ULong ZV_OTS_Vesk_TransactionImpl::hash_top_level_tran() { return hash_transaction(); }

char* ZV_OTS_Vesk_TransactionImpl::get_transaction_name() {
  refuse_unless_live();
  ZV_MutexLock lock(m_mutex);
  if (!m_transaction_name.in()) m_transaction_name = ZV_OTS_otid_to_string(m_otid);
  return CORBA::string_dup(m_transaction_name.in());
}

CosTransactions::Control_ptr ZV_OTS_Vesk_TransactionImpl::create_subtransaction() {
  refuse_unless_live();
  throw CosTransactions::SubtransactionsUnavailable();
}

void ZV_OTS_Vesk_TransactionImpl::register_subtran_aware(
    CosTransactions::SubtransactionAwareResource_ptr) {
  refuse_unless_live();
  throw CosTransactions::NotSubtransaction();
}

CosTransactions::Status ZV_OTS_Vesk_TransactionImpl::replay_completion(
    CosTransactions::Resource_ptr) {
  refuse_unless_live();
  if (m_per_orb_state->two_phase_commit()) {
    // A resource that asks once the first phase has begun learns where
    // the transaction stands; before it, it cannot have prepared.
    ZV_MutexLock lock(m_mutex);
    switch (m_status) {
      case CosTransactions::StatusActive:
      case CosTransactions::StatusMarkedRollback:
        break;
      default:
        return m_status;
    }
  }
  throw CosTransactions::NotPrepared();
}

PortableServer::POA_ptr ZV_OTS_Vesk_TransactionImpl::_default_POA() {
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}

// --- Coordinator: registration -------------------------------------------

CosTransactions::RecoveryCoordinator_ptr ZV_OTS_Vesk_TransactionImpl::register_resource(
    CosTransactions::Resource_ptr r) {
  refuse_unless_live();
  ZV_MutexLock lock(m_mutex);
  using Refusal = ZV_OTS_Vesk_Watch::Refusal;
  if (m_registration_closed) {
    m_watch.refused(Refusal::inactive);
    throw CosTransactions::Inactive();
  }
  if (m_status == CosTransactions::StatusMarkedRollback &&
      !m_per_orb_state->allow_registration_after_rollback_only()) {
    m_watch.refused(Refusal::marked_rollback);
    throw CORBA::TRANSACTION_ROLLEDBACK(Minor::MARKED_ROLLBACK, CORBA::COMPLETED_YES);
  }
  if (m_per_orb_state->two_phase_commit() && is_last_resource(r)) {
    if (m_extras && !CORBA::is_nil(m_extras->last.in())) {
      // Only one resource can be committed last; the transaction cannot
      // commit without the one refused.
      m_watch.refused(Refusal::second_resource);
      if (m_status == CosTransactions::StatusActive) {
        m_status = CosTransactions::StatusMarkedRollback;
        m_watch.marked_rollback_only();
      }
      report(Log::SECOND_LAST_RESOURCE, Log::ERROR,
             Log::make_params({m_per_orb_state->object_to_string(r), id_text()}));
      throw CORBA::IMP_LIMIT(Minor::SECOND_LAST_RESOURCE, CORBA::COMPLETED_NO);
    }
    const CORBA::ULong most = m_per_orb_state->max_resources();
    const std::size_t held = (CORBA::is_nil(m_resource.in()) ? 0 : 1) +
                             (m_extras ? m_extras->more_resources.size() : 0);
    if (most != 0 && held >= most) {
      m_watch.refused(Refusal::second_resource);
      if (m_status == CosTransactions::StatusActive) {
        m_status = CosTransactions::StatusMarkedRollback;
        m_watch.marked_rollback_only();
      }
      throw CORBA::IMP_LIMIT(Minor::TOO_MANY_RESOURCES, CORBA::COMPLETED_NO);
    }
    extras().last = ZV_OTS_Vesk::LastResource::_unchecked_narrow(r);
    m_watch.resource_registered();
    bound_calls(r);
    return self_as<CosTransactions::RecoveryCoordinator>();
  }
  if (!CORBA::is_nil(m_resource.in())) {
    if (!m_per_orb_state->two_phase_commit()) {
      m_watch.refused(Refusal::second_resource);
      throw CORBA::IMP_LIMIT(Minor::SINGLE_RESOURCE_ALREADY_REGISTERED, CORBA::COMPLETED_NO);
    }
    const CORBA::ULong most = m_per_orb_state->max_resources();
    if (most != 0 && 1 + (m_extras ? m_extras->more_resources.size() : 0) +
                             (m_extras && !CORBA::is_nil(m_extras->last.in()) ? 1 : 0) >=
                         most) {
      // Refused, and the transaction cannot commit: whoever was refused must
      // not see the others commit without it.
      m_watch.refused(Refusal::second_resource);
      if (m_status == CosTransactions::StatusActive) {
        m_status = CosTransactions::StatusMarkedRollback;
        m_watch.marked_rollback_only();
      }
      throw CORBA::IMP_LIMIT(Minor::TOO_MANY_RESOURCES, CORBA::COMPLETED_NO);
    }
    extras().more_resources.push_back(CosTransactions::Resource::_duplicate(r));
    m_watch.resource_registered();
    bound_calls(r);
    return self_as<CosTransactions::RecoveryCoordinator>();
  }
  m_resource = CosTransactions::Resource::_duplicate(r);
  m_watch.resource_registered();
  bound_calls(m_resource.in());
  return self_as<CosTransactions::RecoveryCoordinator>();
}

void ZV_OTS_Vesk_TransactionImpl::register_synchronization(
    CosTransactions::Synchronization_ptr sync) {
  refuse_unless_live();
  // A nil synchronization would fail in before_completion and so roll the
  // transaction back at commit: refuse it now instead.
  using Refusal = ZV_OTS_Vesk_Watch::Refusal;
  if (CORBA::is_nil(sync)) {
    m_watch.refused(Refusal::nil);
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  ZV_MutexLock lock(m_mutex);
  if (m_completion != Completion::kNone) {
    m_watch.refused(Refusal::inactive);
    throw CosTransactions::Inactive();
  }
  if (m_status == CosTransactions::StatusMarkedRollback &&
      !m_per_orb_state->allow_registration_after_rollback_only()) {
    m_watch.refused(Refusal::marked_rollback);
    throw CORBA::TRANSACTION_ROLLEDBACK(Minor::MARKED_ROLLBACK, CORBA::COMPLETED_NO);
  }
  const CORBA::ULong most = m_per_orb_state->max_synchronizations();
  if (most != 0 && m_synchronizations.size() >= most) {
    m_per_orb_state->limit_reached(ZV_OTS_Vesk_Watch::Limit::synchronizations);
    throw CORBA::IMP_LIMIT(Minor::TOO_MANY_SYNCHRONIZATIONS, CORBA::COMPLETED_NO);
  }
  m_synchronizations.emplace_back(CosTransactions::Synchronization::_duplicate(sync));
  m_watch.synchronization_registered();
  bound_calls(sync);
}

void ZV_OTS_Vesk_TransactionImpl::rollback_only() {
  refuse_unless_live();
  ZV_MutexLock lock(m_mutex);
  if (m_registration_closed) throw CosTransactions::Inactive();
  m_status = CosTransactions::StatusMarkedRollback;
  m_watch.marked_rollback_only();
}

// --- Propagation context ---------------------------------------------------

void ZV_OTS_Vesk_TransactionImpl::build_context() {
  if (m_context) return;
  // Built whole before it is kept, so the cache never holds a partial
  // context.
  auto built = std::make_unique<Context>();
  CosTransactions::PropagationContext& ctx = built->context;
  ctx.timeout = m_timeout_period;
  ZV_OTS_Vesk::Transaction_var self = self_reference();
  ctx.current.coord = CosTransactions::Coordinator::_duplicate(self.in());
  ctx.current.term = CosTransactions::Terminator::_duplicate(self.in());
  ctx.current.otid = m_otid;
  ctx.parents.length(0);
  built->encoded.reset(ZV_OTS::encode_propagation_context(ctx));
  m_context = std::move(built);
}

CosTransactions::PropagationContext* ZV_OTS_Vesk_TransactionImpl::get_txcontext() {
  refuse_unless_live();
  ZV_MutexLock lock(m_mutex);
  build_context();
  return new CosTransactions::PropagationContext(m_context->context);
}

// --- Completion -----------------------------------------------------------

void ZV_OTS_Vesk_TransactionImpl::commit(CORBA::Boolean report_heuristics) {
  refuse_if_gone();
  // The time-out record's reference, when it is ours to drop: after the lock.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> record;
  bool heuristic_hazard = false;
  bool heuristic_mixed = false;
  bool not_durable = false;
  Status final_status;
  std::unique_ptr<CORBA::SystemException> unknown;
  {
    ZV_MutexLock lock(m_mutex);
    switch (m_completion) {
      case Completion::kNone:
        break;
      case Completion::kTimeout:
        throw CORBA::TRANSACTION_ROLLEDBACK(Minor::TIMEDOUT, CORBA::COMPLETED_YES);
      default:
        throw CORBA::BAD_INV_ORDER(Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO);
    }
    record = take_timeout_record();
    m_completion = Completion::kCommit;
    m_watch.completion_began(ZV_OTS_Vesk_WatchedTransaction::Request::commit);
    complete(true, heuristic_hazard);
    final_status = m_status;
    if (m_extras) {
      unknown = std::move(m_extras->unknown_outcome);
      heuristic_mixed = m_extras->heuristic_mixed;
      not_durable = m_extras->decision_not_durable;
    }
  }
  end_completion(false);
  if (report_heuristics && heuristic_mixed) throw CosTransactions::HeuristicMixed();
  if (final_status == CosTransactions::StatusUnknown) {
    if (report_heuristics) throw CosTransactions::HeuristicHazard();
    if (unknown) unknown->_raise();
    throw CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
  }
  if (report_heuristics && heuristic_hazard) throw CosTransactions::HeuristicHazard();
  if (final_status != CosTransactions::StatusCommitted) {
    throw CORBA::TRANSACTION_ROLLEDBACK(
        not_durable ? Minor::DECISION_NOT_DURABLE : Minor::COMMIT_FAILED, CORBA::COMPLETED_YES);
  }
}

void ZV_OTS_Vesk_TransactionImpl::rollback() {
  refuse_if_gone();
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> record;
  bool heuristic_hazard = false;
  {
    ZV_MutexLock lock(m_mutex);
    switch (m_completion) {
      case Completion::kNone:
      case Completion::kPrepared:  // the superior decided to roll back
        break;
      case Completion::kRollback:
      case Completion::kTimeout:
        return;  // rolled back, or being rolled back
      default:
        throw CORBA::BAD_INV_ORDER(Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO);
    }
    record = take_timeout_record();
    m_completion = Completion::kRollback;
    m_registration_closed = true;
    m_watch.completion_began(ZV_OTS_Vesk_WatchedTransaction::Request::rollback);
    report(Log::ROLLED_BACK_TRANSACTION, Log::INFO, Log::make_params({id_text()}));
    complete(false, heuristic_hazard);
  }
  end_completion(false);
}

void ZV_OTS_Vesk_TransactionImpl::handle_timeout() {
  // This callback is the last use of the servant that the record
  // guaranteed: its reference goes on every way out, after the lock.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> record;
  bool heuristic_hazard = false;
  {
    ZV_MutexLock lock(m_mutex);
    record = std::move(m_timeout_hold);
    if (m_timeout) {
      // Off the manager's list already: deleted, not cancelled.
      m_timeout.reset();
    }
    if (m_completion != Completion::kNone) return;  // a completion got there first
    m_completion = Completion::kTimeout;
    m_registration_closed = true;
    m_watch.completion_began(ZV_OTS_Vesk_WatchedTransaction::Request::timeout);
    report(Log::TRANSACTION_TIMED_OUT, Log::INFO, Log::make_params({id_text()}));
    complete(false, heuristic_hazard);
  }
  end_completion(true);
}

CosTransactions::Vote ZV_OTS_Vesk_TransactionImpl::prepare_subordinate(CORBA::Object_ptr superior,
                                                                      CORBA::Object_ptr self) {
  if (m_life.load(std::memory_order_acquire) != kLive) return CosTransactions::VoteRollback;
  bool heuristic_hazard = false;
  bool commit = false;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_completion != Completion::kNone) return CosTransactions::VoteRollback;
    m_completion = Completion::kPrepare;
    m_watch.completion_began(ZV_OTS_Vesk_WatchedTransaction::Request::prepare);
    if (m_status != CosTransactions::StatusMarkedRollback) {
      call_before_completion();
      m_registration_closed = true;
      if (m_status != CosTransactions::StatusMarkedRollback && m_extras &&
          !CORBA::is_nil(m_extras->last.in())) {
        // A resource that cannot prepare cannot vote to commit for later:
        // only a coordinator that decides (a top-level one, or a superior
        // that commits this subordinate in one phase) can commit it last.
        report(Log::LAST_RESOURCE_UNDER_SUPERIOR, Log::ERROR,
               Log::make_params(
                   {id_text(), m_per_orb_state->object_to_string(m_extras->last.in())}));
        m_status = CosTransactions::StatusMarkedRollback;
      }
      if (m_status != CosTransactions::StatusMarkedRollback) {
        // With two-phase commit every resource prepares before the vote,
        // a single one too: a vote to commit on behalf of a resource that
        // has not prepared would not survive this process.
        const bool several = m_extras && !m_extras->more_resources.empty();
        const bool prepare = several || (m_per_orb_state->two_phase_commit() &&
                                         !CORBA::is_nil(m_resource.in()));
        if (prepare) extras();
        ZV_OTS_Vesk_TwoPhaseCommit::Vote vote =
            prepare ? prepare_resources() : ZV_OTS_Vesk_TwoPhaseCommit::Vote::kCommit;
        if (vote == ZV_OTS_Vesk_TwoPhaseCommit::Vote::kCommit && m_extras &&
            m_extras->resources_prepared && !record_vote(superior, self)) {
          vote = ZV_OTS_Vesk_TwoPhaseCommit::Vote::kRollback;
        }
        if (vote == ZV_OTS_Vesk_TwoPhaseCommit::Vote::kCommit) {
          m_completion = Completion::kPrepared;
          m_status = CosTransactions::StatusPrepared;
          m_watch.prepared();
          if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_per_orb_state->decision_recorder()) {
            recorder->subordinate_prepared(m_otid);
            extras().waits_for_superior = true;
          }
          return CosTransactions::VoteCommit;
        }
        // Every resource was told already: the completion tells no one.
        commit = vote == ZV_OTS_Vesk_TwoPhaseCommit::Vote::kReadOnly;
      }
    }
    m_completion = commit ? Completion::kCommit : Completion::kRollback;
    m_registration_closed = true;
    if (!commit) m_status = CosTransactions::StatusRollingBack;
    finish(commit, heuristic_hazard);
  }
  end_completion(false);
  return commit ? CosTransactions::VoteReadOnly : CosTransactions::VoteRollback;
}

ZV_OTS_Vesk_TwoPhaseCommit::Vote ZV_OTS_Vesk_TransactionImpl::prepare_resources() {
  std::vector<CosTransactions::Resource_var> held = resources_held();
  std::vector<CosTransactions::Resource_ptr> resources;
  for (const CosTransactions::Resource_var& r : held) resources.push_back(r.in());
  std::vector<std::size_t> prepared;
  std::string failure;
  ZV_OTS_Vesk_TwoPhaseCommit::Vote vote;
  {
    ZV_MutexUnlock unlock(m_mutex);
    TwoPhaseHost host(*this);
    vote = ZV_OTS_Vesk_TwoPhaseCommit::prepare(resources, host, prepared, failure);
  }
  // What is left to tell the outcome: the resources that voted to commit.
  m_resource = CosTransactions::Resource::_nil();
  m_extras->more_resources.clear();
  for (std::size_t i : prepared) {
    if (CORBA::is_nil(m_resource.in())) {
      m_resource = CosTransactions::Resource::_duplicate(resources[i]);
    } else {
      m_extras->more_resources.push_back(CosTransactions::Resource::_duplicate(resources[i]));
    }
  }
  m_extras->resources_prepared = vote == ZV_OTS_Vesk_TwoPhaseCommit::Vote::kCommit;
  return vote;
}

bool ZV_OTS_Vesk_TransactionImpl::record_vote(CORBA::Object_ptr superior, CORBA::Object_ptr self) {
  std::vector<CosTransactions::Resource_var> held = resources_held();
  std::vector<CosTransactions::Resource_ptr> resources;
  for (const CosTransactions::Resource_var& r : held) resources.push_back(r.in());
  bool durable = false;
  {
    ZV_MutexUnlock unlock(m_mutex);
    if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_per_orb_state->decision_recorder()) {
      std::vector<std::string> participants;
      participants.reserve(resources.size());
      for (CosTransactions::Resource_ptr r : resources) {
        participants.push_back(m_per_orb_state->object_to_string(r));
      }
      try {
        durable = recorder->record_prepared(m_otid, m_per_orb_state->object_to_string(superior),
                                            m_per_orb_state->object_to_string(self),
                                            participants) ==
                  ZV_OTS_Vesk_DecisionRecorder::Recorded::kDurable;
      } catch (...) {
      }
    }
    if (!durable) {
      // No vote to commit without its record: a restart would know nothing
      // of the prepared resources. A record that may be on disk all the same
      // is answered by the superior's rollback after a restart.
      TwoPhaseHost host(*this);
      ZV_OTS_Vesk_TwoPhaseCommit::complete_prepared(resources, false, false, host);
    }
  }
  if (durable) {
    m_extras->vote_recorded = true;
  } else {
    m_extras->resources_prepared = false;
    m_resource = CosTransactions::Resource::_nil();
    m_extras->more_resources.clear();
  }
  return durable;
}

std::vector<CosTransactions::Resource_var> ZV_OTS_Vesk_TransactionImpl::resources_held() {
  std::vector<CosTransactions::Resource_var> held;
  if (!CORBA::is_nil(m_resource.in())) {
    held.push_back(CosTransactions::Resource::_duplicate(m_resource.in()));
  }
  if (m_extras) {
    for (const CosTransactions::Resource_var& r : m_extras->more_resources) {
      held.push_back(CosTransactions::Resource::_duplicate(r.in()));
    }
  }
  return held;
}

Status ZV_OTS_Vesk_TransactionImpl::commit_prepared(bool& heuristic_hazard) {
  heuristic_hazard = false;
  Status final_status;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_completion != Completion::kPrepared) {
      throw CORBA::BAD_INV_ORDER(Minor::COMPLETION_IN_PROGRESS, CORBA::COMPLETED_NO);
    }
    m_completion = Completion::kCommit;
    m_watch.completion_began(ZV_OTS_Vesk_WatchedTransaction::Request::commit);
    finish(true, heuristic_hazard);
    final_status = m_status;
    if (m_extras) m_extras->unknown_outcome.reset();
  }
  end_completion(false);
  return final_status;
}

void ZV_OTS_Vesk_TransactionImpl::end_completion(bool timed_out) {
  if (timed_out) {
    {
      // A transaction kept to answer late clients keeps only what the
      // answers need.
      ZV_MutexLock lock(m_mutex);
      std::vector<CosTransactions::Synchronization_var>().swap(m_synchronizations);
      m_context.reset();
      m_transaction_name = static_cast<char*>(nullptr);
    }
    m_life.store(kTimedOut, std::memory_order_release);
    if (m_per_orb_state->keep_timed_out(this)) return;  // it retires us later
  }
  deactivate();
}

void ZV_OTS_Vesk_TransactionImpl::complete(bool commit, bool& heuristic_hazard) {
  if (m_status == CosTransactions::StatusMarkedRollback) {
    commit = false;
    m_status = CosTransactions::StatusRollingBack;
  } else if (!commit) {
    m_status = CosTransactions::StatusRollingBack;
  } else {
    call_before_completion();
    m_registration_closed = true;
    if (m_status == CosTransactions::StatusMarkedRollback) {
      commit = false;
      m_status = CosTransactions::StatusRollingBack;
    }
  }
  // From here a commit that turned into a rollback is a rollback: a
  // rollback that arrives now is answered quietly.
  if (!commit && m_completion == Completion::kCommit) m_completion = Completion::kRollback;
  finish(commit, heuristic_hazard);
}

void ZV_OTS_Vesk_TransactionImpl::no_longer_waits_for_superior() {
  if (!m_extras || !m_extras->waits_for_superior) return;
  m_extras->waits_for_superior = false;
  if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_per_orb_state->decision_recorder()) {
    recorder->subordinate_ended(m_otid);
  }
}

void ZV_OTS_Vesk_TransactionImpl::finish(bool commit, bool& heuristic_hazard) {
  no_longer_waits_for_superior();
  complete_resource(commit, heuristic_hazard);
  m_registry->remove(m_otid, this);
  call_after_completion();
  if (m_calls_not_made != 0) {
    report(Log::CALLS_NOT_MADE_AT_SHUTDOWN, Log::ERROR,
           Log::make_params({CORBA::Long(m_calls_not_made), id_text()}));
  }
  m_watch.ended(m_status, commit,
                m_extras && m_extras->unknown_outcome
                    ? ZV_CORBA::describe_exception(*m_extras->unknown_outcome)
                    : std::string());
}

void ZV_OTS_Vesk_TransactionImpl::call_before_completion() {
  if (m_synchronizations.empty()) return;
  // Requests the synchronizations make from here carry the transaction. The
  // thread is given the transaction directly (it is alive: this is it), and
  // its context only if it was built already: the first outgoing request
  // asks for it, so that synchronizations in this process, which make none,
  // cost no context. The thread gets back what it had before on every way
  // out, also when a participant's exception cuts the walk short.
  bool propagate = true;
  std::optional<ZV_OTS::ThreadTransactionScope> association;
  if (m_per_orb_state->thread_association(propagate)) {
    CosTransactions::Control_var control = self_as<CosTransactions::Control>();
    association.emplace(control.in(), propagate);
    if (m_context) ZV_OTS::ThreadTransaction::current().set_encoded_context(m_context->encoded);
  }

  // Registration of synchronizations is closed (a completion runs), so the list
  // does not change during the walk.
  for (std::size_t i = 0; i < m_synchronizations.size(); ++i) {
    if (m_status == CosTransactions::StatusMarkedRollback) break;
    CosTransactions::Synchronization_var sync =
        CosTransactions::Synchronization::_duplicate(m_synchronizations[i].in());
    std::string failure;
    try {
      if (!may_call(sync.in())) throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO);
      ZV_MutexUnlock unlock(m_mutex);
      sync->before_completion();
      continue;
    } catch (const CORBA::Exception& e) {
      failure = ZV_CORBA::describe_exception(e);
    } catch (...) {
      // Only a participant in this process can raise this; it counts as a
      // failure like any other.
      failure = "...";
    }
    report(Log::BEFORE_COMPLETION_EXCEPTION, Log::ERROR,
           Log::make_params({m_per_orb_state->object_to_string(sync.in()), failure}));
    m_status = CosTransactions::StatusMarkedRollback;
  }
}

ZV_OTS_Vesk_TransactionImpl::Extras& ZV_OTS_Vesk_TransactionImpl::extras() {
  if (!m_extras) m_extras = std::make_unique<Extras>();
  return *m_extras;
}

void ZV_OTS_Vesk_TransactionImpl::complete_resources(bool commit, bool& heuristic_hazard) {
  heuristic_hazard = false;
  // References of their own for the calls, made while the lock is held.
  const std::vector<CosTransactions::Resource_var> held = resources_held();
  std::vector<CosTransactions::Resource_ptr> resources;
  resources.reserve(held.size());
  for (const CosTransactions::Resource_var& r : held) resources.push_back(r.in());
  const bool prepared = m_extras->resources_prepared;
  const bool vote_recorded = m_extras->vote_recorded;
  // A resource that cannot prepare is never among prepared ones (a
  // subordinate that holds one votes to roll back).
  ZV_OTS_Vesk::LastResource_var last = m_extras->last._retn();
  ZV_OTS_Vesk_TwoPhaseCommit::Result result;
  {
    ZV_MutexUnlock unlock(m_mutex);
    TwoPhaseHost host(*this, prepared && vote_recorded && commit);
    result = prepared ? ZV_OTS_Vesk_TwoPhaseCommit::complete_prepared(resources, commit,
                                                                      vote_recorded, host)
                      : ZV_OTS_Vesk_TwoPhaseCommit::run(resources, commit, host, last.in());
    // A recorded decision that some resource did not hear stays without
    // its end; the engine has handed it on (deliver_later) to be sent again
    // in the background.
    if (host.durable() && result.unreached > 0) {
      if (ZV_OTS_Vesk_DecisionRecorder* recorder = m_per_orb_state->decision_recorder()) {
        recorder->record_unreached(m_otid, result.unreached);
      }
    }
  }
  m_extras->resources_prepared = false;
  m_extras->vote_recorded = false;
  m_resource = CosTransactions::Resource::_nil();
  m_extras->more_resources.clear();
  using Outcome = ZV_OTS_Vesk_TwoPhaseCommit::Outcome;
  switch (result.outcome) {
    case Outcome::kCommitted:
      m_status = CosTransactions::StatusCommitted;
      break;
    case Outcome::kRolledBack:
      m_status = CosTransactions::StatusRolledBack;
      m_extras->decision_not_durable = result.not_durable;
      break;
    case Outcome::kMixed:
      // Decided to commit; some resources did not.
      m_status = CosTransactions::StatusCommitted;
      m_extras->heuristic_mixed = true;
      break;
    case Outcome::kHazard:
      m_status = CosTransactions::StatusUnknown;
      heuristic_hazard = true;
      m_extras->unknown_outcome = std::make_unique<CORBA::UNKNOWN>(0, CORBA::COMPLETED_MAYBE);
      // Either the decision itself may or may not be on disk (its forced
      // write failed), or a resource's answer after it told nothing.
      if (result.last_in_doubt) {
        report(Log::LAST_RESOURCE_OUTCOME_UNKNOWN, Log::ERROR,
               Log::make_params(
                   {id_text(), m_per_orb_state->object_to_string(last.in()), result.failure}));
      } else if (result.decided_commit) {
        report(Log::OUTCOME_UNKNOWN, Log::ERROR,
               Log::make_params({id_text(), std::string("a resource after the decision to commit"),
                                 std::string("no answer that tells its outcome")}));
      } else {
        report(Log::OUTCOME_UNKNOWN, Log::ERROR,
               Log::make_params({id_text(), std::string("the decision log"),
                                 result.failure + " (its forced write failed)"}));
      }
      break;
  }
}

void ZV_OTS_Vesk_TransactionImpl::report_heuristic(CosTransactions::Resource_ptr resource,
                                                   const char* name, bool committing) {
  m_watch.heuristic(name);
  const std::string_view n(name);
  if (n == "HeuristicRollback") {
    // Against a decision to commit: the outcome is mixed, an operator's
    // matter. A HeuristicRollback during a roll-back agrees with it and is
    // not reported.
    if (!committing || !m_per_orb_state->log_enabled(Log::ERROR)) return;
    report(Log::RESOURCE_HEURISTIC_ROLLBACK, Log::ERROR,
           Log::make_params({m_per_orb_state->object_to_string(resource), id_text()}));
    return;
  }
  const Log::EventText* event = n == "HeuristicCommit"   ? &Log::RESOURCE_HEURISTIC_COMMIT
                                : n == "HeuristicHazard" ? &Log::RESOURCE_HEURISTIC_HAZARD
                                : n == "HeuristicMixed"  ? &Log::RESOURCE_HEURISTIC_MIXED
                                                         : nullptr;
  if (!event || !m_per_orb_state->log_enabled(Log::INFO)) return;
  report(*event, Log::INFO,
         Log::make_params({m_per_orb_state->object_to_string(resource), id_text()}));
}

void ZV_OTS_Vesk_TransactionImpl::report_resource_failure(bool commit, CORBA::UShort priority,
                                                          const std::string& what) {
  report(commit ? Log::COMMIT_REQUEST_EXCEPTION : Log::ROLLBACK_REQUEST_EXCEPTION, priority,
         Log::make_params({what}));
}

void ZV_OTS_Vesk_TransactionImpl::complete_resource(bool commit, bool& heuristic_hazard) {
  // A resource that cannot prepare, alone: committed in one phase as any
  // single resource, and told afterwards to forget the outcome it kept.
  bool last_alone = false;
  if (m_extras && !CORBA::is_nil(m_extras->last.in())) {
    if (CORBA::is_nil(m_resource.in()) && m_extras->more_resources.empty() &&
        !m_extras->resources_prepared) {
      m_resource = m_extras->last._retn();
      last_alone = true;
    } else {
      complete_resources(commit, heuristic_hazard);
      return;
    }
  }
  if (m_extras && (m_extras->resources_prepared || !m_extras->more_resources.empty())) {
    complete_resources(commit, heuristic_hazard);
    return;
  }
  heuristic_hazard = false;
  bool unknown = false;
  if (!CORBA::is_nil(m_resource.in())) {
    CosTransactions::Resource_var resource =
        CosTransactions::Resource::_duplicate(m_resource.in());
    // What m_unknown_outcome becomes, made while the lock is released for
    // the call and kept once it is held again.
    std::unique_ptr<CORBA::SystemException> unknown_outcome;
    // A call the shut-down's deadline leaves unmade never reaches the
    // resource: a commit is then a rollback that the resource makes by
    // itself, as one that never hears of a commit does.
    if (!may_call(resource.in())) {
      commit = false;
    } else {
      ZV_MutexUnlock unlock(m_mutex);
      // A call after the outcome is settled (forget, or the rollback of a
      // resource that a commit never reached): a failure is reported as
      // event 100 (`commit_event`) or 101 and changes nothing.
      auto follow_up = [&](bool commit_event, auto call) {
        try {
          if (m_per_orb_state->prepare_call(resource.in())) call();
        } catch (const CORBA::Exception& e) {
          report_resource_failure(commit_event, Log::ERROR, ZV_CORBA::describe_exception(e));
        } catch (...) {
          report_resource_failure(commit_event, Log::INFO, "...");
        }
      };
      // A failure that does not say what became of the work. A commit then
      // has an unknown outcome; a rollback ends rolled back all the same
      // (a resource that never hears of a commit rolls back by itself).
      auto failed = [&](CORBA::UShort priority, const std::string& what,
                        const CORBA::SystemException* e) {
        report_resource_failure(commit, priority, what);
        if (!commit) return;
        unknown = true;
        if (e) {
          unknown_outcome.reset(CORBA::SystemException::_downcast(CORBA::Exception::_duplicate(e)));
          unknown_outcome->completed(CORBA::COMPLETED_MAYBE);
        } else {
          unknown_outcome = std::make_unique<CORBA::UNKNOWN>(0, CORBA::COMPLETED_MAYBE);
        }
        report(Log::OUTCOME_UNKNOWN, Log::ERROR,
               Log::make_params(
                   {id_text(), m_per_orb_state->object_to_string(resource.in()), what}));
      };
      try {
        if (commit) {
          resource->commit_one_phase();
          if (last_alone) {
            ZV_OTS_Vesk::LastResource_var last =
                ZV_OTS_Vesk::LastResource::_unchecked_narrow(resource.in());
            follow_up(true, [&] { last->forget_outcome(); });
          }
        } else {
          resource->rollback();
        }
      } catch (const CosTransactions::HeuristicCommit&) {
        report_heuristic(resource.in(), "HeuristicCommit");
      } catch (const CosTransactions::HeuristicRollback&) {
        m_watch.heuristic("HeuristicRollback");
      } catch (const CosTransactions::HeuristicHazard&) {
        report_heuristic(resource.in(), "HeuristicHazard");
        heuristic_hazard = true;
        // The outcome is reported already; a resource that cannot forget
        // keeps what it remembers.
        if (commit) follow_up(true, [&] { resource->forget(); });
      } catch (const CosTransactions::HeuristicMixed&) {
        report_heuristic(resource.in(), "HeuristicMixed");
      } catch (const CORBA::OBJECT_NOT_EXIST& e) {
        report_resource_failure(commit, Log::ERROR, ZV_CORBA::describe_exception(e));
        commit = false;
      } catch (const CORBA::TRANSACTION_ROLLEDBACK& e) {
        report_resource_failure(commit, Log::ERROR, ZV_CORBA::describe_exception(e));
        commit = false;
      } catch (const CORBA::SystemException& e) {
        if (commit && e.completed() == CORBA::COMPLETED_NO) {
          // The request never reached the resource (the connection was
          // refused, the object is gone), or the resource says it did
          // nothing: a one-phase resource commits only on that call, so
          // nothing was committed. The transaction rolls back, and the
          // resource is told so if it can be reached.
          report_resource_failure(true, Log::ERROR, ZV_CORBA::describe_exception(e));
          commit = false;
          follow_up(false, [&] { resource->rollback(); });
        } else {
          failed(Log::ERROR, ZV_CORBA::describe_exception(e), &e);
        }
      } catch (const CORBA::Exception& e) {
        failed(Log::ERROR, ZV_CORBA::describe_exception(e), nullptr);
      } catch (...) {
        failed(Log::INFO, "...", nullptr);
      }
    }
    if (unknown_outcome) extras().unknown_outcome = std::move(unknown_outcome);
    m_resource = CosTransactions::Resource::_nil();
  }
  m_status = unknown  ? CosTransactions::StatusUnknown
             : commit ? CosTransactions::StatusCommitted
                      : CosTransactions::StatusRolledBack;
}

void ZV_OTS_Vesk_TransactionImpl::call_after_completion() {
  for (std::size_t i = 0; i < m_synchronizations.size(); ++i) {
    CosTransactions::Synchronization_var sync =
        CosTransactions::Synchronization::_duplicate(m_synchronizations[i].in());
    const Status status = m_status;
    if (!may_call(sync.in())) continue;  // counted, reported at the end
    std::string failure;
    try {
      ZV_MutexUnlock unlock(m_mutex);
      sync->after_completion(status);
      continue;
    } catch (const CORBA::Exception& e) {
      failure = ZV_CORBA::describe_exception(e);
    } catch (...) {
      failure = "...";
    }
    report(Log::AFTER_COMPLETION_EXCEPTION, Log::ERROR,
           Log::make_params({m_per_orb_state->object_to_string(sync.in()), failure}));
  }
}

void ZV_OTS_Vesk_TransactionImpl::refuse_unless_live() const {
  // omniORB still dispatches requests that arrive while a deactivation is
  // pending; they get what the POA answers once the object is gone.
  if (m_life.load(std::memory_order_acquire) != kLive) {
    throw CORBA::OBJECT_NOT_EXIST(omni::OBJECT_NOT_EXIST_NoMatch, CORBA::COMPLETED_NO);
  }
}

void ZV_OTS_Vesk_TransactionImpl::refuse_if_gone() const {
  if (m_life.load(std::memory_order_acquire) == kGone) {
    throw CORBA::OBJECT_NOT_EXIST(omni::OBJECT_NOT_EXIST_NoMatch, CORBA::COMPLETED_NO);
  }
}

CORBA::Boolean ZV_OTS_Vesk_TransactionImpl::_non_existent() {
  return m_life.load(std::memory_order_acquire) != kLive;
}

PortableServer::ObjectId ZV_OTS_Vesk_TransactionImpl::object_id() const {
  return m_origin ? ZV_OTS_Vesk_ObjectIds::imported_transaction(m_otid, m_origin->serial)
                    : ZV_OTS_Vesk_ObjectIds::created_transaction(m_otid);
}

void ZV_OTS_Vesk_TransactionImpl::deactivate() {
  if (m_life.exchange(kGone, std::memory_order_acq_rel) == kGone) return;
  std::exception_ptr failure;
  try {
    // Only an activation of its own: a transaction that never opened may
    // share its id with another import's object still leaving the POA.
    if (m_opened.load(std::memory_order_acquire)) m_poa->deactivate_object(object_id());
  } catch (const PortableServer::POA::ObjectNotActive&) {
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    // The POA is gone (ORB shut down): nothing left to deactivate.
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // The creation reference; may destroy this servant: nothing of it is
    // touched below.
    const ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> own = std::move(m_own);
  }
  if (failure) std::rethrow_exception(failure);
}

void ZV_OTS_Vesk_TransactionImpl::discard() {
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionImpl> record;
  {
    ZV_MutexLock lock(m_mutex);
    if (m_completion == Completion::kNone) m_completion = Completion::kRollback;
    m_registration_closed = true;
    record = take_timeout_record();
    no_longer_waits_for_superior();
  }
  m_registry->remove(m_otid, this);
  m_watch.discarded();
  // Keep the servant alive through deactivate, which drops the own
  // reference.
  const auto hold = ZV_CORBA::share(this);
  deactivate();
}
