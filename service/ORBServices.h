// ZV_OTS_Vesk_ORBServices: what a transaction, the factory and the
// time-out memory need from the service's state for their ORB, and nothing
// more: the event log, the few settings they read, the ORB's Current, the
// time-out manager and the keeping of timed-out transactions.
//
// The per-ORB state implements it; tests give servants a small fake, so
// that a servant can be tried without a running plug-in. Holders keep one
// counted reference (_add_ref at construction, _remove_ref at
// destruction). Every operation may be called from any thread; none takes
// a lock that a caller may hold, except where said.
#ifndef ZV_SERVICE_ORB_SERVICES_H
#define ZV_SERVICE_ORB_SERVICES_H

#include <CosTransactions.hh>
#include <ZV_OTS_Current.hh>
#include <omniORB4/CORBA.h>

#include <memory>
#include <string>

#include "service/Vocabulary.h"
#include "platform/base/CountedPtr.h"
#include "watch/WatchSnapshot.h"

class ZV_OTS_Vesk_TimeoutManager;
class ZV_OTS_Vesk_TransactionImpl;
class ZV_OTS_Vesk_DecisionRecorder;
class ZV_OTS_Vesk_TransactionWatch;

class ZV_OTS_Vesk_ORBServices {
 public:
  virtual void _add_ref() = 0;
  virtual void _remove_ref() = 0;

  // True when events of `priority` pass the event filter.
  virtual bool log_enabled(CORBA::UShort priority) const = 0;
  // Reports an event; the caller has tested log_enabled. Exceptions of the
  // event log pass to the caller.
  virtual void report_event(const ZV_OTS_Vesk_Logging::EventText& event, CORBA::UShort priority,
                            const CORBA::AnySeq& params) = 0;
  // `obj` as a string for an event parameter; "" when that fails.
  virtual std::string object_to_string(CORBA::Object_ptr obj) = 0;

  // Whether the transaction's synchronizations run with the transaction as
  // their thread's current one: true when the ORB has the platform's
  // Current, with `propagate` set to whether outgoing requests then carry
  // the transaction. Needs no lock of the caller's.
  virtual bool thread_association(bool& propagate) = 0;
  // The time-out manager while there is one, else null (shared with the
  // caller for as long as it keeps the pointer).
  virtual std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> timeout_manager() = 0;

  // Settings, fixed for the life of the services.
  virtual CORBA::Long otid_format_id() const = 0;
  virtual const CORBA::OctetSeq& branch_qualifier() const = 0;
  virtual bool allow_registration_after_rollback_only() const = 0;
  // Seconds between an interposed resource's pings of its superior: the
  // period set for every import (0: none set), and the one for an import
  // whose context carries no time-out when none is set (with a time-out,
  // that time-out is the period then).
  virtual CORBA::Long superior_ping_period() const = 0;
  virtual CORBA::Long superior_ping_timeout() const = 0;
  // How long a prepared interposed transaction waits for a superior that
  // cannot be reached before it rolls back on its own, a heuristic
  // decision; seconds, <= 0: for ever.
  virtual CORBA::Long prepared_wait_limit() const = 0;
  // The longest wait for a participant's or superior's answer, ms (<= 0:
  // no limit).
  virtual CORBA::Long call_timeout() const = 0;
  // Bounds on what clients may make the service hold; 0: none.
  // Live transactions (created or imported) of the ORB:
  virtual CORBA::ULong max_transactions() const = 0;
  // Synchronizations of one transaction:
  virtual CORBA::ULong max_synchronizations() const = 0;
  // The longest time-out a create may ask, seconds (a create of 0, "no
  // time-out", then gets this one):
  virtual CORBA::ULong max_transaction_timeout() const = 0;
  // A request was refused because it would pass `limit`: counts it and
  // reports event 215 (at most once a second per limit, so that a client
  // cannot flood the log).
  virtual void limit_reached(ZV_OTS_Vesk_Watch::Limit limit) = 0;
  // A recreate of `otid` was refused because its coordinator was not the
  // transaction's: counts it and reports event 216 (at most once a
  // second).
  virtual void import_refused(const CosTransactions::otid_t& otid) = 0;

  // Called before every call on a participant, whose reference the caller
  // keeps: true when the call may be made. While the ORB shuts down every
  // call is bounded by what is left of the shut-down's deadline (the
  // reference's call time-out is lowered to it), and false is returned once
  // the deadline has passed, so that the shut-down ends in time whatever
  // the participants do. Otherwise true at once. No lock.
  virtual bool prepare_call(CORBA::Object_ptr participant) = 0;

  // Keeps `tx`, ended by its time-out, answering late clients for a while,
  // taking over its own servant reference. False when nothing is kept (the
  // memory is off, or the ORB shuts down): the caller deactivates it then.
  virtual bool keep_timed_out(ZV_OTS_Vesk_TransactionImpl* tx) = 0;

  // The watch that counts this ORB's transactions, or null (nothing is
  // counted). It outlives every holder of the services.
  virtual ZV_OTS_Vesk_TransactionWatch* transaction_watch() { return nullptr; }

  // Two-phase commit: whether a transaction takes several resources, how
  // many at most, and where its decisions are made durable (null when the
  // mode is off). The recorder outlives every holder of the services.
  virtual bool two_phase_commit() const { return false; }
  virtual CORBA::ULong max_resources() const { return 0; }
  virtual ZV_OTS_Vesk_DecisionRecorder* decision_recorder() { return nullptr; }

 protected:
  ~ZV_OTS_Vesk_ORBServices() = default;
};

// One reference to the services.
using ZV_OTS_Vesk_ORBServicesRef = ZV_CORBA::CountedPtr<ZV_OTS_Vesk_ORBServices>;

#endif
