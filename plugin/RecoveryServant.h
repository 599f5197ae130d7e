// ZV_OTS_Vesk_RecoveryServant: with two-phase commit, the transaction POA's
// default servant, which answers for the objects of its ids that are not
// active: transactions of an earlier run of the service, or of this one that
// have ended, whose participants ask their recovery coordinator for the
// outcome; and interposed resources of an earlier run, whose superiors
// complete them.
//
// replay_completion: a transaction whose decision to commit the log holds
// without its end answers StatusCommitted (and the re-driver is woken to
// send the commit again); one whose decision's forced write failed in this
// run StatusUnknown (it may be on disk; the next start reads the log and
// decides); an imported transaction that took over its superior's commit
// (it could not tell every participant at once, and recorded the decision
// as its own) StatusCommitted; one whose recorded vote is still being
// finished answers its superior's outcome once known, else StatusUnknown,
// so that its participants wait; any other transaction
// StatusRolledBack (presumed abort: no decision or vote was recorded, or
// every participant had its outcome already).
//
// An interposed resource whose subordinate's vote is still being finished
// takes its superior's commit, commit_one_phase and rollback (passed to
// the subordinate recovery, which tells the participants at once), forget
// (nothing left to forget) and prepare (VoteCommit, the recorded vote).
// One whose commit this service took over takes a commit again (and
// answers a rollback with HeuristicCommit).
// Not every participant reached yet raises TRANSIENT, so that the
// superior asks again; an outcome that contradicts the one the superior
// gave before raises the heuristic that the participants' outcome is.
//
// An id whose tag is wrong, an interposed resource with no such vote, and
// every other operation get OBJECT_NOT_EXIST, as from a POA without the
// object.
//
// Thread-safe; holds no state of its own beyond what it was given and the
// count of requests inside it (for detach()).
#ifndef ZV_PLUGIN_RECOVERY_SERVANT_H
#define ZV_PLUGIN_RECOVERY_SERVANT_H

#include <CosTransactions.hh>

#include <condition_variable>
#include <functional>
#include <string>

#include "platform/base/RefCounted.h"
#include "platform/base/ZV_Mutex.h"
#include "plugin/SubordinateRecovery.h"

class ZV_OTS_Vesk_RecoveryServant : public virtual POA_CosTransactions::RecoveryCoordinator,
                                    public virtual POA_CosTransactions::Resource,
                                    public virtual ZV_CORBA::RefCountedServant {
 public:
  // What it asks of its ORB's state.
  struct Hooks {
    // What the log gives the key: StatusCommitted for a decision not
    // ended, StatusUnknown for a decision in doubt, anything else for none
    // (ZV_OTS_Vesk_DecisionLogRecorder::outcome_of).
    std::function<CosTransactions::Status(const std::string& key)> outcome;
    // Asks the re-driver to try again now.
    std::function<void()> wake;
    // What the subordinate recovery knows of a key.
    std::function<ZV_OTS_Vesk_SubordinateRecovery::Known(const std::string& key)> vote;
    // Passes a superior's outcome to the subordinate recovery.
    std::function<ZV_OTS_Vesk_SubordinateRecovery::Completed(const std::string& key, bool commit)>
        complete;
  };
  // `orb` (duplicated) gives the POA current; `format_id` and
  // `bqual_length` complete the otid of a transaction made here from its
  // tid.
  ZV_OTS_Vesk_RecoveryServant(CORBA::ORB_ptr orb, CORBA::Long format_id, CORBA::Long bqual_length,
                              Hooks hooks);

  // CosTransactions::RecoveryCoordinator.
  CosTransactions::Status replay_completion(CosTransactions::Resource_ptr r) override;
  // CosTransactions::Resource.
  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

  // Passes each object's operations to its interface; any other operation:
  // OBJECT_NOT_EXIST. Once detached: TRANSIENT (ask again).
  CORBA::Boolean _dispatch(omniCallHandle& handle) override ZV_EXCLUDES(m_mutex);

  // The state its hooks reach is going: waits for the requests inside them
  // to return; later ones raise TRANSIENT. Any thread but a request's.
  void detach() ZV_EXCLUDES(m_mutex);
  CORBA::Boolean _non_existent() override { return true; }
  void* _ptrToInterface(const char* repo_id) override;
  const char* _mostDerivedRepoId() override;

  // What an object id names.
  enum class Kind {
    kNone,         // nothing: not one of the transaction POA's, or its tag is wrong
    kCreated,      // a transaction made here
    kImported,     // an imported transaction (a subordinate)
    kInterposed,   // the interposed resource of an imported transaction
  };
  // The log's key of the transaction whose object id is `oid` (its own, or
  // the one its interposed resource stands for), and what the id names;
  // empty with kNone when it names nothing.
  static std::string key_of(const PortableServer::ObjectId& oid, CORBA::Long format_id,
                            CORBA::Long bqual_length, Kind& kind);

 protected:
  ~ZV_OTS_Vesk_RecoveryServant() override = default;

 private:
  // The key of the object of the current request, and its kind.
  std::string current_key(Kind& kind);
  // The key of the interposed resource the request is for; raises
  // OBJECT_NOT_EXIST for any other object.
  std::string interposed_key();
  // A superior's outcome for the interposed resource of the request.
  void complete(bool commit, bool one_phase);
  // _dispatch's work, while the request is counted.
  CORBA::Boolean dispatch_operation(omniCallHandle& handle);

  ZV_Mutex m_mutex;  // innermost: guards the count of requests and detached
  std::condition_variable_any m_idle;  // a request left, with m_mutex
  int m_requests ZV_GUARDED_BY(m_mutex) = 0;
  bool m_detached ZV_GUARDED_BY(m_mutex) = false;

  CORBA::ORB_var m_orb;
  const CORBA::Long m_format_id;
  const CORBA::Long m_bqual_length;
  const Hooks m_hooks;
};

#endif
