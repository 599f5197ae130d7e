// ZV_OTS_Vesk_PerORBState: everything the transaction service keeps for one
// application ORB, and the callbacks through which the plug-in framework
// starts and stops it.
//
// Lifecycle: constructed (event log, filter, settings, internal ORB, branch
// qualifier) -> post_init (POA, registry, factory published, time-out
// manager; event 206) -> pre_shutdown (the factory refuses new
// transactions, then every live transaction is rolled back, so that each
// participant hears of it) -> orb_shutdown (transactions whose completion
// still runs elsewhere discarded; timed-out transactions kept to answer
// retired; factory deactivated; POA, registry use, time-out manager and internal ORB
// dropped, the internal ORB destroyed) -> post_shutdown (event 203) ->
// destroyed with its last reference. The factory, transactions and
// interposed resources each hold a reference. The settings are
// a value the state holds from construction to destruction.
//
// Locks: m_current_mutex guards m_current only; it is taken after a
// transaction's lock and nothing is taken while it is held. m_manager_mutex
// guards the time-out manager pointer (innermost). Other fields are written
// by the constructor and the callbacks only, which the framework never runs
// concurrently, and are read without a lock by request threads.
#ifndef ZV_PLUGIN_PER_ORB_STATE_H
#define ZV_PLUGIN_PER_ORB_STATE_H

#include <ZV_OTS_Current.hh>
#include <ZV_Logging.hh>
#include <omniORB4/CORBA.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/Vocabulary.h"
#include "service/ORBServices.h"
#include "platform/base/CountedPtr.h"
#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/orb/ORBPlugIn.h"
#include "platform/orb/ZV_ORB.h"
#include "plugin/Settings.h"

class ZV_OTS_Vesk_DecisionLogRecorder;
class ZV_OTS_Vesk_GoneParticipants;
class ZV_OTS_Vesk_RecoveryServant;
class ZV_OTS_Vesk_DecisionRedriver;
class ZV_OTS_Vesk_NodeIdentity;
class ZV_OTS_Vesk_SubordinateRecovery;
class ZV_OTS_Vesk_TransactionWatch;
class ZV_OTS_Vesk_WatchEndpoint;
class ZV_OTS_Vesk_TimedOutTransactions;
class ZV_OTS_Vesk_TransactionFactoryImpl;
class ZV_OTS_Vesk_TransactionImpl;
class ZV_OTS_Vesk_TransactionRegistry;
class ZV_OTS_Vesk_TimeoutManager;

class ZV_OTS_Vesk_PerORBState : public virtual ZV_ORBPlugIn::PerORBState,
                                public ZV_CORBA::RefCountedLocalObject,
                                public ZV_OTS_Vesk_ORBServices {
 public:
  // Builds the state for `orb` (duplicated): resolves the event log and its
  // filter, reads the settings, starts the internal ORB when configured and
  // makes the branch qualifier. A CORBA system exception on the way becomes
  // CORBA::INITIALIZE with DEPENDANT_PLUGIN_NOT_LOADED, COMPLETED_NO; what
  // was built is released. The new state carries one reference (the
  // framework's).
  explicit ZV_OTS_Vesk_PerORBState(ZV_CORBA::ZV_ORB* orb);

  // The count of RefCountedLocalObject, for the servants' view too.
  void _add_ref() override { ZV_CORBA::RefCountedLocalObject::_add_ref(); }
  void _remove_ref() override { ZV_CORBA::RefCountedLocalObject::_remove_ref(); }

  // Plug-in framework callbacks (see the class comment).
  void post_init() override;
  CORBA::Boolean flag_query() override;
  void pre_shutdown() override;
  void orb_shutdown() override;
  void post_shutdown() override;

  // The application ORB; the ORB that serves the transaction POA (the
  // internal ORB when there is one). Not duplicated.
  ZV_CORBA::ZV_ORB* orb() const { return m_orb.in(); }
  ZV_CORBA::ZV_ORB* active_orb() const {
    return CORBA::is_nil(m_internal_orb.in()) ? m_orb.in() : m_internal_orb.in();
  }

  // The ORB's TransactionCurrent, resolved on the active ORB on first use
  // and kept. The caller gets no reference of its own. Takes
  // m_current_mutex. A resolution that fails passes its exception on and is
  // tried again next time.
  CosTransactions::Current_ptr transaction_current() ZV_EXCLUDES(m_current_mutex);

  // True once post_init found the platform's Current, whose propagation
  // setting it kept. Reads fields post_init wrote; no lock.
  bool thread_association(bool& propagate) override;

  // Makes the transaction POA into m_poa (during post_init).
  void create_transaction_poa();
  // Activates the factory servant in m_poa under the factory object id and
  // publishes its reference on the application ORB under the
  // transaction_factory_name setting (during post_init).
  void publish_factory();

  // True when events of `priority` pass the filter read at construction.
  bool log_enabled(CORBA::UShort priority) const override { return (m_log_filter & priority) != 0; }
  // Reports an event to the event log; the caller has tested log_enabled.
  // Exceptions of the event log pass to the caller.
  void report_event(const ZV_OTS_Vesk_Logging::EventText& event, CORBA::UShort priority,
                    const CORBA::AnySeq& params) override;
  // `obj` as a string made by the active ORB; "" when that fails.
  std::string object_to_string(CORBA::Object_ptr obj) override;

  // The time-out manager while one exists (from post_init to orb_shutdown),
  // else null. The caller shares ownership for as long as it keeps the
  // pointer; a stopped manager accepts records and never fires them.
  std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> timeout_manager() override
      ZV_EXCLUDES(m_manager_mutex);

  // The settings that transactions, the factory and interposed resources
  // use (see ZV_OTS_Vesk_ORBServices).
  CORBA::Long otid_format_id() const override { return m_settings.otid_format_id; }
  bool allow_registration_after_rollback_only() const override {
    return m_settings.allow_registration_after_rollback_only;
  }
  CORBA::Long superior_ping_period() const override { return m_settings.superior_ping_period; }
  CORBA::Long superior_ping_timeout() const override { return m_settings.superior_ping_timeout; }
  CORBA::Long call_timeout() const override { return m_settings.call_timeout; }
  CORBA::Long prepared_wait_limit() const override { return m_settings.prepared_wait_limit; }
  bool two_phase_commit() const override { return m_settings.two_phase_commit; }
  ZV_OTS_Vesk_DecisionRecorder* decision_recorder() override;
  CORBA::ULong max_resources() const override {
    return ZV_OTS_Vesk_Settings::bound(m_settings.max_resources);
  }
  CORBA::ULong max_transactions() const override {
    return ZV_OTS_Vesk_Settings::bound(m_settings.max_transactions);
  }
  CORBA::ULong max_synchronizations() const override {
    return ZV_OTS_Vesk_Settings::bound(m_settings.max_synchronizations);
  }
  CORBA::ULong max_transaction_timeout() const override {
    return ZV_OTS_Vesk_Settings::bound(m_settings.max_transaction_timeout);
  }
  // Count in the watch and report events 215 and 216, each at most once a
  // second (per limit). No lock.
  void limit_reached(ZV_OTS_Vesk_Watch::Limit limit) override;
  void import_refused(const CosTransactions::otid_t& otid) override;
  // Bounds calls by the shut-down's deadline from pre_shutdown on (see
  // ZV_OTS_Vesk_ORBServices). No lock.
  bool prepare_call(CORBA::Object_ptr participant) override;

  // Keeps a transaction that its time-out rolled back answering late
  // clients for a while (see ZV_OTS_Vesk_TimedOutTransactions), taking over
  // its own servant reference. False when the state keeps none (the memory
  // is off, or the ORB shuts down): the caller deactivates it then.
  bool keep_timed_out(ZV_OTS_Vesk_TransactionImpl* tx) override;

  // The watch that counts this ORB's transactions (made at construction,
  // destroyed with the state, so it outlives every transaction).
  // Null when the watch_transactions setting is off.
  ZV_OTS_Vesk_TransactionWatch* transaction_watch() override {
    return m_settings.watch_transactions ? m_watch.get() : nullptr;
  }

  // Read by the other subsystems; see the class comment.
  const ZV_OTS_Vesk_Settings& settings() const { return m_settings; }
  ZV_OTS_Vesk_TransactionRegistry* registry() const { return m_registry.get(); }
  ZV_OTS_Vesk_TransactionFactoryImpl* factory() const { return m_factory.get(); }
  PortableServer::POA_ptr poa() const { return m_poa.in(); }
  const CORBA::OctetSeq& branch_qualifier() const override { return m_branch_qualifier; }
  CORBA::UShort log_filter() const { return m_log_filter; }

 private:
  ~ZV_OTS_Vesk_PerORBState() override;
  void release_partial();
  void undo_partial_start();
  // Destroys and releases the internal ORB, if any, dropping its errors.
  void destroy_internal_orb();
  // Ends what no completion will end once the ORB goes: what is still
  // listed in `registry`, transactions (their rollback failed in
  // pre_shutdown, or they began while it ran) and interposed resources
  // (their superior never completed them, or has still to forget them).
  void discard_leftovers(ZV_OTS_Vesk_TransactionRegistry* registry);
  // Starts the HTTP endpoint when the settings ask for one, and enters the
  // watch in the process's directory (during post_init). A failure is
  // reported (event 214) and leaves the service running without it.
  void start_watch_endpoint();

  ZV_CORBA::ZV_ORB_var m_orb;           // nil once a failed construction gave it back
  ZV_CORBA::ZV_ORB_var m_internal_orb;  // nil unless use_internal_orb
  PortableServer::POA_var m_poa;        // nil outside post_init..orb_shutdown
  ZV_OTS_Vesk_Settings m_settings;  // read by the constructor, then never changed
  // From post_init to orb_shutdown.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionFactoryImpl> m_factory;
  std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> m_timeout_manager ZV_GUARDED_BY(m_manager_mutex);
  CORBA::OctetSeq m_branch_qualifier;          // "ZV"
  CosTransactions::Current_var m_current ZV_GUARDED_BY(m_current_mutex);
  // Lock order: after a transaction's m_mutex; innermost but for the ORB's
  // own lock, which resolving the current takes the first time.
  ZV_Mutex m_current_mutex;
  bool m_has_platform_current = false;  // written by post_init
  bool m_current_propagates = true;     // written by post_init
  ZV_Mutex m_manager_mutex;  // innermost; guards m_timeout_manager
  // One use, from post_init until orb_shutdown.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionRegistry> m_registry;
  CORBA::UShort m_log_filter = 0;
  ZV_Logging::EventLog_var m_event_log;    // nil when the ORB has none
  using Clock = std::chrono::steady_clock;
  // When the last event 215 of each limit, and 216, was reported (the last
  // slot is 216's); the clock's epoch: never.
  std::array<std::atomic<Clock::time_point>, ZV_OTS_Vesk_Watch::kLimitCount + 1>
      m_last_refusal_event{};
  // Whether an event of `slot` may be reported now (one a second).
  bool refusal_event_due(std::size_t slot);
  // The shut-down's deadline; the clock's maximum until pre_shutdown sets it.
  std::atomic<Clock::time_point> m_deadline{Clock::time_point::max()};
  // From post_init; closed by orb_shutdown, destroyed with the state.
  std::unique_ptr<ZV_OTS_Vesk_TimedOutTransactions> m_timed_out;
  // From construction to destruction; shared with the HTTP endpoint and
  // with snapshots that embedding code takes.
  std::shared_ptr<ZV_OTS_Vesk_TransactionWatch> m_watch;
  // From post_init (when configured) to orb_shutdown.
  std::unique_ptr<ZV_OTS_Vesk_WatchEndpoint> m_endpoint;
  // With two-phase commit, from construction to destruction: the node name
  // this process holds.
  std::unique_ptr<ZV_OTS_Vesk_NodeIdentity> m_node;
  // With two-phase commit, from construction to destruction (so that it
  // outlives every transaction): the decision log's recorder. m_watch shares
  // its figures, which stay readable after it (they keep the log's last
  // figures once the recorder has gone).
  std::unique_ptr<ZV_OTS_Vesk_DecisionLogRecorder> m_recorder;
  // When a recorded participant answering OBJECT_NOT_EXIST counts as gone,
  // for the re-driver and the subordinates' recovery (which outlive it not).
  std::unique_ptr<ZV_OTS_Vesk_GoneParticipants> m_gone;
  // The decisions the log held without an end at start, re-driven from
  // post_init on; stopped by orb_shutdown.
  std::unique_ptr<ZV_OTS_Vesk_DecisionRedriver> m_redriver;
  // The imported transactions whose vote the log held without an end at
  // start, finished from post_init on; stopped by orb_shutdown.
  std::unique_ptr<ZV_OTS_Vesk_SubordinateRecovery> m_subordinates;
  // The transaction POA's default servant with two-phase commit, which
  // reaches the three above: detached before they go.
  ZV_CORBA::CountedPtr<ZV_OTS_Vesk_RecoveryServant> m_recovery;
  // Opens the decision log of the settings and makes m_recorder; throws
  // std::runtime_error with one line naming the folder and the fault.
  void open_decision_log();
};

#endif
