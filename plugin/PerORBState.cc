#include "plugin/PerORBState.h"

#include "coordinator/TimedOutTransactions.h"
#include "coordinator/TransactionImpl.h"
#include "factory/TransactionFactoryImpl.h"
#include "interposition/InterposedResourceImpl.h"
#include "factory/TransactionRegistry.h"
#include "http/WatchEndpoint.h"
#include "platform/ots/OTID.h"
#include "platform/ots/OTSPolicy.h"
#include "platform/ots/TransactionCurrent.h"
#include "log/FileDecisionLog.h"
#include "log/NodeIdentity.h"
#include "plugin/DecisionLogRecorder.h"
#include "plugin/DecisionRedriver.h"
#include "plugin/GoneParticipants.h"
#include "plugin/RecoveredLog.h"
#include "plugin/RecoveryServant.h"
#include "plugin/SubordinateRecovery.h"
#include "log/TagKeyFile.h"
#include "platform/base/ZV_KeyedTag.h"
#include "plugin/PlugIn.h"
#include "plugin/Settings.h"
#include "plugin/WatchDirectory.h"
#include "timeout/TimeoutManager.h"
#include "watch/TransactionWatch.h"

#include <omniORB4/omniORB.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>
#include <stdexcept>

namespace {
const char* const kTransactionPoaName = "zv_ots_vesk_transaction_factory_poa";
}

ZV_OTS_Vesk_PerORBState::ZV_OTS_Vesk_PerORBState(ZV_CORBA::ZV_ORB* orb)
    : m_orb(ZV_CORBA::ZV_ORB::_duplicate(orb)) {
  m_orb->state_created();
  try {
    CORBA::Object_var log = m_orb->resolve_initial_references("ZV_EventLog");
    m_event_log = ZV_Logging::EventLog::_narrow(log.in());
    if (!CORBA::is_nil(m_event_log.in())) {
      m_log_filter = m_event_log->enabled_priorities(ZV_OTS_Vesk_Logging::SUBSYSTEM);
    }
    m_settings = ZV_OTS_Vesk_Settings::read(m_orb.in());
    if (log_enabled(ZV_OTS_Vesk_Logging::INFO)) m_settings.report(*this);
    if (m_settings.two_phase_commit) open_decision_log();
    m_watch = std::make_shared<ZV_OTS_Vesk_TransactionWatch>(
        static_cast<std::size_t>(std::max<CORBA::Long>(m_settings.recent_outcomes_size, 0)),
        m_recorder ? m_recorder->figures() : nullptr);
    if (m_settings.use_internal_orb) {
      // ORB_init may take the arguments out of argv; the strings are copies
      // of our own.
      std::string name = m_settings.orb_name, dir = m_settings.config_domains_dir,
                  domain = m_settings.domain_name;
      int argc = 6;
      char* argv[7] = {const_cast<char*>("-ORBname"), name.data(),
                       const_cast<char*>("-ORBconfig_domains_dir"), dir.data(),
                       const_cast<char*>("-ORBdomain_name"), domain.data(), nullptr};
      ZV_CORBA::ZV_ORB_var internal =
          ZV_CORBA::ORB_init(argc, argv, ZV_OTS_Vesk_PlugIn::internal_orb_id());
      m_internal_orb = ZV_CORBA::ZV_ORB::_narrow(internal.in());
    }
    m_branch_qualifier.length(2);
    m_branch_qualifier[0] = 0x5A;
    m_branch_qualifier[1] = 0x56;
  } catch (const CORBA::SystemException&) {
    release_partial();
    throw CORBA::INITIALIZE(ZV_OTS_Vesk_Minor::DEPENDANT_PLUGIN_NOT_LOADED, CORBA::COMPLETED_NO);
  } catch (...) {
    release_partial();
    throw;
  }
}

void ZV_OTS_Vesk_PerORBState::open_decision_log() {
  namespace Log = ZV_OTS_Vesk_Logging;
  const std::string& dir = m_settings.log_directory;
  if (dir.empty()) {
    throw std::runtime_error(
        "two-phase commit needs a decision log: set plugins:ots_vesk:log_directory");
  }
  // The node first: a second process of the same node must not touch the
  // log, not even to read it.
  try {
    m_node = std::make_unique<ZV_OTS_Vesk_NodeIdentity>(m_settings.node_name);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("two-phase commit: ") + e.what());
  }
  ZV_OTS_Vesk_FileDecisionLogOptions options;
  options.dir = dir;
  // The operator hears of a fenced log at once, not only from the clients
  // whose commits then roll back.
  options.on_fence = [this, dir](const std::string& reason) {
    if (!log_enabled(Log::ERROR)) return;
    try {
      report_event(Log::DECISION_LOG_FENCED, Log::ERROR, Log::make_params({dir, reason}));
    } catch (...) {
    }
  };
  if (m_settings.log_segment_bytes > 0) {
    options.segment_bytes = static_cast<std::uint64_t>(m_settings.log_segment_bytes);
  }
  auto log = std::make_unique<ZV_OTS_Vesk_FileDecisionLog>(options);
  ZV_OTS_Vesk_LogRecovery recovery;
  try {
    recovery = log->open();
  } catch (const ZV_OTS_Vesk_DecisionLogError& e) {
    // The log's own message names the folder ("decision log DIR: ...").
    throw std::runtime_error(e.what());
  }
  try {
    m_node->claim_log(dir);
  } catch (const std::exception& e) {
    throw std::runtime_error("decision log " + dir + ": " + e.what());
  }
  // Transactions whose decision has no end: re-driven once the ORB runs;
  // heuristics not cleared: shown until someone clears them.
  const ZV_OTS_Vesk_RecoveredLog found = ZV_OTS_Vesk_RecoveredLog::read(recovery.records);
  std::vector<ZV_OTS_Vesk_DecisionRedriver::Decision> decisions;
  for (const ZV_OTS_Vesk_RecoveredLog::Decision& d : found.decisions()) {
    ZV_OTS_Vesk_DecisionRedriver::Decision decision;
    decision.key = d.key;
    decision.participants = d.participants;
    decisions.push_back(std::move(decision));
  }
  // Decisions that are their last resource's outcome: that resource is
  // asked first.
  for (const ZV_OTS_Vesk_RecoveredLog::LastDecision& d : found.last_decisions()) {
    ZV_OTS_Vesk_DecisionRedriver::Decision decision;
    decision.key = d.key;
    decision.participants = d.participants;
    decision.last = d.last;
    decisions.push_back(std::move(decision));
  }
  // Imported transactions whose vote has no end: finished with their
  // superiors once the ORB runs.
  // A vote followed by a decision of its own (the superior's commit, not
  // yet passed on to everyone) is finished as that decision, without
  // asking the superior again.
  std::vector<ZV_OTS_Vesk_SubordinateRecovery::Vote> votes;
  std::set<std::string> voted;
  for (const ZV_OTS_Vesk_RecoveredLog::Decision& d : found.decisions()) voted.insert(d.key);
  for (const ZV_OTS_Vesk_LogRecord& r : recovery.records) {
    if (r.type != ZV_OTS_Vesk_LogRecord::Type::prepared) continue;
    if (!voted.insert(r.key).second) continue;
    std::vector<std::string> fields = ZV_OTS_Vesk_DecisionLogRecorder::participants(r.payload);
    if (fields.size() < 3) continue;  // not one this service writes
    ZV_OTS_Vesk_SubordinateRecovery::Vote vote;
    vote.key = r.key;
    vote.superior = std::move(fields[0]);
    vote.self = std::move(fields[1]);
    vote.participants.assign(std::make_move_iterator(fields.begin() + 2),
                             std::make_move_iterator(fields.end()));
    votes.push_back(std::move(vote));
  }
  // Object ids, and so the references participants keep, must be the same
  // in the next run: their tag key is kept beside the log.
  const std::string tag_key = ZV_OTS_Vesk_TagKeyFile::read_or_create(dir + "/object-key");
  if (!ZV_KeyedTag::use_key(reinterpret_cast<const unsigned char*>(tag_key.data()))) {
    throw std::runtime_error("decision log " + dir +
                             ": this process made object keys before the log's key could be "
                             "used; start the two-phase ORB first");
  }
  m_recorder = std::make_unique<ZV_OTS_Vesk_DecisionLogRecorder>(std::move(log));
  m_recorder->recovered(found);
  ZV_OTS_Vesk_DecisionRedriver::Hooks hooks;
  hooks.reach.resolve = [this](const std::string& text) -> CORBA::Object_ptr {
    try {
      return active_orb()->string_to_object(text.c_str());
    } catch (...) {
      return CORBA::Object::_nil();
    }
  };
  hooks.reach.bound_calls = [this](CORBA::Object_ptr obj) {
    if (m_settings.call_timeout > 0) {
      omniORB::setClientCallTimeout(obj, static_cast<CORBA::ULong>(m_settings.call_timeout));
    }
  };
  // A participant process that has just started again answers
  // OBJECT_NOT_EXIST until its application has made its adapters; half a
  // minute covers a slow start.
  m_gone = std::make_unique<ZV_OTS_Vesk_GoneParticipants>(std::chrono::seconds(30));
  hooks.reach.gone = m_gone.get();
  ZV_OTS_Vesk_DecisionLogRecorder* recorder = m_recorder.get();
  hooks.ended = [recorder](const std::string& key) { recorder->record_end_of(key); };
  hooks.reach.heuristic = [recorder](const std::string& key, const std::string& participant,
                               const char* name) {
    return recorder->record_heuristic_of(key, participant, name);
  };
  hooks.last_committed = [recorder](const std::string& key,
                                    const std::vector<std::string>& participants) {
    return recorder->record_commit_of(key, participants);
  };
  hooks.left = [recorder](const std::string& key, std::size_t left) {
    recorder->participants_left(key, left);
  };
  hooks.reach.report = [this](const std::string& what, bool unknown) {
    namespace Log = ZV_OTS_Vesk_Logging;
    if (!log_enabled(Log::ERROR)) return;
    try {
      report_event(unknown ? Log::OUTCOME_UNKNOWN : Log::COMMIT_REQUEST_EXCEPTION, Log::ERROR,
                   unknown ? Log::make_params({std::string("a recorded decision"),
                                               std::string("a participant"), what})
                           : Log::make_params({what}));
    } catch (...) {
    }
  };
  m_redriver = std::make_unique<ZV_OTS_Vesk_DecisionRedriver>(std::move(decisions), hooks);
  // A decision of this run that some participant did not get is driven
  // like those of the log, instead of waiting for the next start.
  ZV_OTS_Vesk_DecisionRedriver* redriver = m_redriver.get();
  m_recorder->set_deliverer([redriver](const std::string& key, std::vector<std::string> participants) {
    ZV_OTS_Vesk_DecisionRedriver::Decision decision;
    decision.key = key;
    decision.participants = std::move(participants);
    redriver->add(std::move(decision));
  });
  m_recorder->set_last_deliverer(
      [redriver](const std::string& key, std::string last, std::vector<std::string> participants) {
        ZV_OTS_Vesk_DecisionRedriver::Decision decision;
        decision.key = key;
        decision.participants = std::move(participants);
        decision.last = std::move(last);
        redriver->add(std::move(decision));
      });
  ZV_OTS_Vesk_SubordinateRecovery::Hooks vote_hooks;
  vote_hooks.reach = hooks.reach;
  vote_hooks.ended = hooks.ended;
  m_subordinates = std::make_unique<ZV_OTS_Vesk_SubordinateRecovery>(std::move(votes), vote_hooks);
  if (log_enabled(Log::INFO)) {
    report_event(Log::DECISION_LOG_OPENED, Log::INFO,
                 Log::make_params({dir, m_settings.node_name,
                                   CORBA::Long(std::min<std::uint64_t>(recovery.boot_epoch, INT32_MAX)),
                                   CORBA::Long(std::min<std::size_t>(found.live_count(), INT32_MAX))}));
  }
}

ZV_OTS_Vesk_DecisionRecorder* ZV_OTS_Vesk_PerORBState::decision_recorder() {
  return m_recorder.get();
}

void ZV_OTS_Vesk_PerORBState::destroy_internal_orb() {
  if (CORBA::is_nil(m_internal_orb.in())) return;
  try {
    m_internal_orb->destroy();
  } catch (...) {
  }
  m_internal_orb = ZV_CORBA::ZV_ORB::_nil();
}

// Undoes a construction that failed half-way.
void ZV_OTS_Vesk_PerORBState::release_partial() {
  destroy_internal_orb();
  m_event_log = ZV_Logging::EventLog::_nil();
  m_orb->state_destroyed();
  m_orb = ZV_CORBA::ZV_ORB::_nil();
}

ZV_OTS_Vesk_PerORBState::~ZV_OTS_Vesk_PerORBState() {
  // The POA may still pass it a request (and keeps it past this state):
  // none may reach the recorder, re-driver or subordinates once they go.
  if (m_recovery) m_recovery->detach();
  if (!CORBA::is_nil(m_orb.in())) m_orb->state_destroyed();
}

bool ZV_OTS_Vesk_PerORBState::thread_association(bool& propagate) {
  propagate = m_current_propagates;
  return m_has_platform_current;
}

CosTransactions::Current_ptr ZV_OTS_Vesk_PerORBState::transaction_current() {
  ZV_MutexLock lock(m_current_mutex);
  if (CORBA::is_nil(m_current.in())) {
    CORBA::Object_var obj = active_orb()->resolve_initial_references("TransactionCurrent");
    m_current = CosTransactions::Current::_narrow(obj.in());
  }
  return m_current.in();
}

void ZV_OTS_Vesk_PerORBState::create_transaction_poa() {
  CORBA::Object_var obj = active_orb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
  CORBA::PolicyList policies(2);
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  if (m_settings.support_ots_v11) {
    policies.length(2);
    CORBA::Any value;
    value <<= ZV_OTS::ADAPTS;
    policies[1] = active_orb()->create_policy(ZV_OTS::OTS_POLICY_TYPE, value);
  }
  if (m_recorder) {
    // Two-phase commit: references that outlive the process (on its fixed
    // endpoint), and a servant that answers for the objects not active.
    const CORBA::ULong n = policies.length();
    policies.length(n + 3);
    policies[n] = root->create_lifespan_policy(PortableServer::PERSISTENT);
    policies[n + 1] = root->create_request_processing_policy(PortableServer::USE_DEFAULT_SERVANT);
    // Which a default servant needs: one servant, many ids.
    policies[n + 2] = root->create_id_uniqueness_policy(PortableServer::MULTIPLE_ID);
  }
  PortableServer::POAManager_var manager =
      CORBA::is_nil(m_internal_orb.in()) ? PortableServer::POAManager::_nil() : root->the_POAManager();
  m_poa = root->create_POA(kTransactionPoaName, manager.in(), policies);
  if (m_recorder) {
    ZV_OTS_Vesk_DecisionLogRecorder* recorder = m_recorder.get();
    ZV_OTS_Vesk_DecisionRedriver* redriver = m_redriver.get();
    ZV_OTS_Vesk_SubordinateRecovery* subordinates = m_subordinates.get();
    ZV_OTS_Vesk_RecoveryServant::Hooks hooks;
    hooks.outcome = [recorder](const std::string& key) { return recorder->outcome_of(key); };
    hooks.wake = [redriver] { redriver->wake(); };
    hooks.vote = [subordinates](const std::string& key) { return subordinates->known(key); };
    hooks.complete = [subordinates](const std::string& key, bool commit) {
      return subordinates->complete(key, commit);
    };
    PortableServer::Servant_var<ZV_OTS_Vesk_RecoveryServant> recovery =
        new ZV_OTS_Vesk_RecoveryServant(active_orb(), m_settings.otid_format_id,
                                        static_cast<CORBA::Long>(m_branch_qualifier.length()),
                                        std::move(hooks));
    m_poa->set_servant(recovery.in());
    m_recovery = ZV_CORBA::share(recovery.in());
  }
  PortableServer::POAManager_var own = m_poa->the_POAManager();
  own->activate();
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
}

void ZV_OTS_Vesk_PerORBState::publish_factory() {
  const PortableServer::ObjectId& oid = ZV_OTS_Vesk_PlugIn::factory_object_id();
  m_poa->activate_object_with_id(oid, m_factory.get());
  CORBA::Object_var ref = m_poa->id_to_reference(oid);
  if (!CORBA::is_nil(m_internal_orb.in())) {
    CORBA::String_var text = m_internal_orb->object_to_string(ref.in());
    ref = m_orb->string_to_object(text.in());
  }
  CosTransactions::TransactionFactory_var factory =
      CosTransactions::TransactionFactory::_narrow(ref.in());
  m_orb->register_initial_reference(m_settings.transaction_factory_name.c_str(), factory.in(),
                                    true);
}

void ZV_OTS_Vesk_PerORBState::post_init() {
  try {
    if (auto* platform = dynamic_cast<ZV_OTS::TransactionCurrent*>(transaction_current())) {
      m_has_platform_current = true;
      m_current_propagates = platform->propagates();
    }
    create_transaction_poa();
    m_registry = ZV_CORBA::adopt(new ZV_OTS_Vesk_TransactionRegistry());
    m_factory = ZV_CORBA::adopt(
        new ZV_OTS_Vesk_TransactionFactoryImpl(m_poa.in(), this, m_registry.get()));
    publish_factory();
    auto manager =
        std::make_shared<ZV_OTS_Vesk_TimeoutManager>(m_settings.transaction_timeout_period);
    {
      ZV_MutexLock lock(m_manager_mutex);
      m_timeout_manager = manager;
    }
    m_timed_out = std::make_unique<ZV_OTS_Vesk_TimedOutTransactions>(
        manager, m_settings.timed_out_memory_period, m_settings.timed_out_memory_size);
  } catch (...) {
    undo_partial_start();
    throw;
  }
  start_watch_endpoint();
  if (m_redriver) m_redriver->start();
  if (m_subordinates) m_subordinates->start();
  if (log_enabled(ZV_OTS_Vesk_Logging::INFO)) {
    report_event(ZV_OTS_Vesk_Logging::PLUGIN_READY, ZV_OTS_Vesk_Logging::INFO, CORBA::AnySeq());
  }
}

// A start that failed half-way gets no shut-down callbacks: take back what
// it made, so that the state (which the settings keep alive) and its POA do
// not stay behind for good.
void ZV_OTS_Vesk_PerORBState::undo_partial_start() {
  if (m_factory) {
    try {
      m_poa->deactivate_object(ZV_OTS_Vesk_PlugIn::factory_object_id());
    } catch (...) {
    }
    m_factory.reset();
  }
  m_registry.reset();
  if (!CORBA::is_nil(m_poa.in())) {
    try {
      m_poa->destroy(true, false);
    } catch (...) {
    }
    m_poa = PortableServer::POA::_nil();
  }
  destroy_internal_orb();
}

CORBA::Boolean ZV_OTS_Vesk_PerORBState::flag_query() { return false; }

bool ZV_OTS_Vesk_PerORBState::refusal_event_due(std::size_t slot) {
  const Clock::time_point now = Clock::now();
  Clock::time_point last = m_last_refusal_event[slot].load(std::memory_order_relaxed);
  // The first one (last is the clock's epoch) is always reported.
  if (last != Clock::time_point() && now - last < std::chrono::seconds(1)) return false;
  return m_last_refusal_event[slot].compare_exchange_strong(last, now, std::memory_order_relaxed);
}

void ZV_OTS_Vesk_PerORBState::limit_reached(ZV_OTS_Vesk_Watch::Limit limit) {
  namespace Log = ZV_OTS_Vesk_Logging;
  m_watch->count_limit_refusal(limit);
  if (!log_enabled(Log::ERROR) || !refusal_event_due(static_cast<std::size_t>(limit))) return;
  const CORBA::ULong value = limit == ZV_OTS_Vesk_Watch::Limit::transactions ? max_transactions()
                             : limit == ZV_OTS_Vesk_Watch::Limit::synchronizations
                                 ? max_synchronizations()
                                 : max_transaction_timeout();
  try {
    report_event(Log::LIMIT_REACHED, Log::ERROR,
                 Log::make_params({ZV_OTS_Vesk_Watch::limit_name(limit),
                                   CORBA::Long(std::min<CORBA::ULong>(value, INT32_MAX))}));
  } catch (...) {
  }
}

void ZV_OTS_Vesk_PerORBState::import_refused(const CosTransactions::otid_t& otid) {
  namespace Log = ZV_OTS_Vesk_Logging;
  m_watch->count_import_refused();
  if (!log_enabled(Log::ERROR) || !refusal_event_due(ZV_OTS_Vesk_Watch::kLimitCount)) return;
  try {
    report_event(Log::IMPORT_REFUSED, Log::ERROR,
                 Log::make_params({ZV_OTS_OTID::to_string(otid)}));
  } catch (...) {
  }
}

bool ZV_OTS_Vesk_PerORBState::prepare_call(CORBA::Object_ptr participant) {
  const Clock::time_point deadline = m_deadline.load(std::memory_order_acquire);
  if (deadline == Clock::time_point::max()) return true;
  const std::int64_t left_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left_ms <= 0) return false;
  std::int64_t bound = left_ms;
  if (m_settings.call_timeout > 0) bound = std::min<std::int64_t>(bound, m_settings.call_timeout);
  if (!CORBA::is_nil(participant)) {
    omniORB::setClientCallTimeout(participant, static_cast<CORBA::ULong>(bound));
  }
  return true;
}

void ZV_OTS_Vesk_PerORBState::pre_shutdown() {
  // Every participant call from now on ends by the deadline, and none is
  // made after it: the shut-down cannot be held by participants that hang.
  m_deadline.store(Clock::now() + std::chrono::milliseconds(m_settings.shutdown_timeout),
                   std::memory_order_release);
  // No transaction begins from now on: a create still under way takes back
  // what it made before anyone can register with it. Every transaction that
  // a client got is in the snapshot below.
  m_factory->close();
  std::vector<ZV_OTS_Vesk_ListedTransactionPtr> all = m_registry->get_all_transactions();
  auto roll_back = [](ZV_OTS_Vesk_ListedTransaction* tx) {
    try {
      // Through a reference, as a client would: a transaction that has
      // just left its POA answers OBJECT_NOT_EXIST.
      CosTransactions::Control_var control = tx->control();
      CosTransactions::Terminator_var term = control->get_terminator();
      if (!CORBA::is_nil(term.in())) term->rollback();
    } catch (...) {
      // A transaction whose completion is under way elsewhere ends there;
      // the others still go.
    }
  };
  // Each rollback may wait for a participant up to the call time-out;
  // several run at once, so that a few participants that hang cannot hold
  // the shut-down for the sum of their waits.
  const std::size_t workers = std::min<std::size_t>(all.size(), 8);
  if (workers <= 1) {
    for (ZV_OTS_Vesk_ListedTransactionPtr& tx : all) roll_back(tx.get());
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < all.size(); i = next++) roll_back(all[i].get());
    });
  }
  for (std::thread& t : threads) t.join();
}

bool ZV_OTS_Vesk_PerORBState::keep_timed_out(ZV_OTS_Vesk_TransactionImpl* tx) {
  return m_timed_out && m_timed_out->keep(tx);
}

void ZV_OTS_Vesk_PerORBState::start_watch_endpoint() {
  namespace Log = ZV_OTS_Vesk_Logging;
  ZV_OTS_Vesk_WatchDirectory::Entry entry;
  entry.watch = m_watch;
  const std::string wanted = m_settings.http_endpoint;
  if (!wanted.empty()) {
    try {
      ZV_OTS_Vesk_HttpAddress address = ZV_OTS_Vesk_HttpAddress::parse(wanted);
      // Plain HTTP beyond this host would show every transaction to the
      // network: only on request.
      if (!address.is_loopback() && !m_settings.http_allow_insecure) {
        throw ZV_OTS_Vesk_HttpAddress::Invalid(
            wanted + ": beyond loopback; set plugins:ots_vesk:http_allow_insecure to allow it");
      }
      auto endpoint = std::make_unique<ZV_OTS_Vesk_WatchEndpoint>(
          m_watch, address, "Transactions of ORB " + m_settings.orb_name);
      endpoint->start();
      entry.http_address = endpoint->address();
      m_endpoint = std::move(endpoint);
      if (log_enabled(Log::INFO)) {
        report_event(Log::HTTP_ENDPOINT_READY, Log::INFO, Log::make_params({entry.http_address}));
      }
    } catch (const std::exception& e) {
      entry.http_error = e.what();
      if (log_enabled(Log::ERROR)) {
        try {
          report_event(Log::HTTP_ENDPOINT_FAILED, Log::ERROR, Log::make_params({wanted, e.what()}));
        } catch (...) {
        }
      }
    }
  }
  ZV_OTS_Vesk_WatchDirectory::instance().enter(static_cast<CORBA::ORB_ptr>(m_orb.in()),
                                              std::move(entry));
}

void ZV_OTS_Vesk_PerORBState::discard_leftovers(ZV_OTS_Vesk_TransactionRegistry* registry) {
  for (ZV_OTS_Vesk_ListedObjectPtr& object : registry->get_all()) {
    try {
      object->discard();
    } catch (...) {
    }
  }
}

void ZV_OTS_Vesk_PerORBState::orb_shutdown() {
  // No decision is re-driven once the ORB goes; what is left stays in the
  // log for the next start.
  if (m_redriver) m_redriver->stop();
  if (m_subordinates) m_subordinates->stop();
  // The endpoint's reads stay harmless to the end; it stops first so that
  // nothing listens once the ORB is gone.
  ZV_OTS_Vesk_WatchDirectory::instance().remove(static_cast<CORBA::ORB_ptr>(m_orb.in()));
  if (m_endpoint) m_endpoint->stop();
  m_endpoint.reset();
  // This state's use of the registry ends here; it is dropped once the
  // leftovers below are gone.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionRegistry> registry;
  registry.swap(m_registry);

  // The remaining steps run whatever the factory's deactivation raises; an
  // exception other than "the factory is gone already" is passed on after
  // them.
  std::exception_ptr failure;
  try {
    m_poa->deactivate_object(ZV_OTS_Vesk_PlugIn::factory_object_id());
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
  } catch (const PortableServer::POA::ServantNotActive&) {
  } catch (const PortableServer::POA::ObjectNotActive&) {
  } catch (...) {
    failure = std::current_exception();
  }
  // No new transaction can begin now.
  m_factory->close();
  discard_leftovers(registry.get());
  if (m_timed_out) m_timed_out->close();
  registry.reset();
  m_factory.reset();
  m_poa = PortableServer::POA::_nil();

  std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> manager;
  {
    ZV_MutexLock lock(m_manager_mutex);
    manager.swap(m_timeout_manager);
  }
  // Stops the time-out thread and its workers now, even if a record owner
  // still shares the manager for a moment. It waits for the handlers under
  // way, whose calls are bounded (a participant's by the shut-down's
  // deadline, a superior ping by its own wait); records due but not begun
  // are dropped, their owners being discarded above.
  if (manager) manager->stop();
  manager.reset();

  if (!CORBA::is_nil(m_internal_orb.in())) {
    m_internal_orb->shutdown(true);
    // A logical ORB that is only released stays counted by the platform and
    // keeps omniORB (threads, endpoint) alive after the application has
    // destroyed its own ORB.
    m_internal_orb->destroy();
    m_internal_orb = ZV_CORBA::ZV_ORB::_nil();
  }
  if (failure) std::rethrow_exception(failure);
}

void ZV_OTS_Vesk_PerORBState::post_shutdown() {
  if (log_enabled(ZV_OTS_Vesk_Logging::INFO)) {
    report_event(ZV_OTS_Vesk_Logging::SHUTDOWN_COMPLETE, ZV_OTS_Vesk_Logging::INFO,
                 CORBA::AnySeq());
  }
}

void ZV_OTS_Vesk_PerORBState::report_event(const ZV_OTS_Vesk_Logging::EventText& event,
                                           CORBA::UShort priority, const CORBA::AnySeq& params) {
  if (CORBA::is_nil(m_event_log)) return;
  m_event_log->report_event(ZV_OTS_Vesk_Logging::SUBSYSTEM, event.id, priority, event.text,
                            params);
}

std::string ZV_OTS_Vesk_PerORBState::object_to_string(CORBA::Object_ptr obj) {
  try {
    CORBA::String_var s = active_orb()->object_to_string(obj);
    return s.in();
  } catch (...) {
    return std::string();
  }
}

std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> ZV_OTS_Vesk_PerORBState::timeout_manager() {
  ZV_MutexLock lock(m_manager_mutex);
  return m_timeout_manager;
}
