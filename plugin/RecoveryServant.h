// ZV_OTS_Vesk_RecoveryServant: with two-phase commit, the transaction POA's
// default servant, which answers for the objects of its ids that are not
// active: transactions of an earlier run of the service, or of this one that
// have ended, whose participants ask their recovery coordinator for the
// outcome.
//
// replay_completion: a transaction whose decision to commit the log holds
// without its end answers StatusCommitted (and the re-driver is woken to
// send the commit again); an imported transaction (its own superior
// decides, and no record of its vote is kept yet) StatusUnknown, so that
// its participants wait; so does one whose decision's forced write failed
// in this run (it may be on disk; the next start reads the log and decides);
// any other transaction made here StatusRolledBack (presumed abort: no
// decision was recorded, or every participant had its decision already). An id whose tag is wrong, and every other operation,
// get OBJECT_NOT_EXIST, as from a POA without the object.
//
// Thread-safe; holds no state of its own beyond what it was given.
#ifndef ZV_PLUGIN_RECOVERY_SERVANT_H
#define ZV_PLUGIN_RECOVERY_SERVANT_H

#include <CosTransactions.hh>

#include <functional>
#include <string>

#include "platform/base/RefCounted.h"

class ZV_OTS_Vesk_RecoveryServant : public virtual POA_CosTransactions::RecoveryCoordinator,
                                    public virtual ZV_CORBA::RefCountedServant {
 public:
  // `orb` (duplicated) gives the POA current; `format_id` and
  // `bqual_length` complete the otid of a transaction made here from its
  // tid; `outcome` says what the log gives the key: StatusCommitted for
  // a decision not ended, StatusUnknown for a decision in doubt, anything
  // else for none (ZV_OTS_Vesk_DecisionLogRecorder::outcome_of); `wake`
  // asks the re-driver to try again now.
  ZV_OTS_Vesk_RecoveryServant(CORBA::ORB_ptr orb, CORBA::Long format_id, CORBA::Long bqual_length,
                              std::function<CosTransactions::Status(const std::string& key)> outcome,
                              std::function<void()> wake);

  CosTransactions::Status replay_completion(CosTransactions::Resource_ptr r) override;
  // Any other operation of the object: OBJECT_NOT_EXIST.
  CORBA::Boolean _dispatch(omniCallHandle& handle) override;
  CORBA::Boolean _non_existent() override { return true; }

  // The log's key of the transaction whose object id is `oid`, with
  // `imported` set for a subordinate; empty when the id is not one of a
  // transaction or its tag is wrong.
  static std::string key_of(const PortableServer::ObjectId& oid, CORBA::Long format_id,
                            CORBA::Long bqual_length, bool& imported);

 protected:
  ~ZV_OTS_Vesk_RecoveryServant() override = default;

 private:
  CORBA::ORB_var m_orb;
  const CORBA::Long m_format_id;
  const CORBA::Long m_bqual_length;
  const std::function<CosTransactions::Status(const std::string&)> m_outcome;
  const std::function<void()> m_wake;
};

#endif
