// ZV_OTS_Vesk_TransactionDirectory: what the servants of one ORB need of
// the registry that lists them: to enter and leave it, and to keep the
// registry alive while they may still do so.
//
// ZV_OTS_Vesk_ListedObject: what the registry keeps of a live object of the
// service, the one list the shut-down walks to end what is left: a
// transaction, or the interposed resource that a superior holds of an
// imported one (which may outlive its subordinate while the superior has
// still to forget a heuristic outcome). The registry holds the object
// itself (a counted hold) rather than an object reference to it, so that a
// transaction that nobody in this process refers to, a remote client's,
// costs no object reference while it lives.
//
// ZV_OTS_Vesk_ListedTransaction: a listed transaction, as the factory's
// recreate looks it up.
//
// The registry implements the directory; tests may give servants a fake.
// Thread safety is the implementation's: the registry takes its own lock,
// which a servant may call under its own.
#ifndef ZV_SERVICE_TRANSACTION_DIRECTORY_H
#define ZV_SERVICE_TRANSACTION_DIRECTORY_H

#include <CosTransactions.hh>

#include "platform/base/CountedPtr.h"

class ZV_OTS_Vesk_ListedTransaction;

class ZV_OTS_Vesk_ListedObject {
 public:
  // Adds one hold; drops one hold (the last one may destroy it).
  virtual void _add_ref() = 0;
  virtual void _remove_ref() = 0;
  // Takes back an object that no client can complete any more: rolls a
  // transaction back quietly, or ends a resource, and leaves the POA
  // (during the ORB's shut-down).
  virtual void discard() = 0;
  // The transaction this is, or null for an interposed resource.
  virtual ZV_OTS_Vesk_ListedTransaction* as_transaction() = 0;

 protected:
  ~ZV_OTS_Vesk_ListedObject() = default;
};

class ZV_OTS_Vesk_ListedTransaction : public ZV_OTS_Vesk_ListedObject {
 public:
  // A reference to the transaction, owned by the caller: one that a holder
  // in this process has, or a new one. After the transaction has left its
  // POA the reference still names it, and calls on it raise
  // OBJECT_NOT_EXIST. Throws CORBA::OBJECT_NOT_EXIST when its POA is gone.
  // Must not be called under the registry's lock.
  virtual CosTransactions::Control_ptr control() = 0;
  // Whether recreate made it, as the subordinate of a foreign superior.
  virtual bool imported() const = 0;
  // Whether a propagation context whose coordinator is `coordinator` is
  // this transaction's: `coordinator` is the transaction's own object or,
  // for a subordinate, the superior's coordinator it was imported from,
  // compared by object identity (object key and address), never by what
  // the context claims. Makes no remote call. Must not be called under the
  // registry's lock.
  virtual bool named_by(CosTransactions::Coordinator_ptr coordinator) = 0;

  ZV_OTS_Vesk_ListedTransaction* as_transaction() override { return this; }

 protected:
  ~ZV_OTS_Vesk_ListedTransaction() = default;
};

using ZV_OTS_Vesk_ListedObjectPtr = ZV_CORBA::CountedPtr<ZV_OTS_Vesk_ListedObject>;
using ZV_OTS_Vesk_ListedTransactionPtr = ZV_CORBA::CountedPtr<ZV_OTS_Vesk_ListedTransaction>;

class ZV_OTS_Vesk_TransactionDirectory {
 public:
  // Adds one use; drops one use (the last one may destroy the directory).
  virtual void _add_ref() = 0;
  virtual void _remove_ref() = 0;
  // Enters `object` (taking a hold of its own) under `otid`, which must be
  // the object's own (or outlive the entry: the directory keeps no copy).
  // Returns false and changes nothing when `object` is a transaction,
  // `limit` is not 0 and that many transactions are listed already.
  virtual bool add(const CosTransactions::otid_t& otid, ZV_OTS_Vesk_ListedObject* object,
                   CORBA::ULong limit) = 0;
  // Removes the entry of `object` under `otid`, if any; returns whether
  // there was one.
  virtual bool remove(const CosTransactions::otid_t& otid, ZV_OTS_Vesk_ListedObject* object) = 0;

 protected:
  ~ZV_OTS_Vesk_TransactionDirectory() = default;
};

// One use of a directory.
using ZV_OTS_Vesk_DirectoryRef = ZV_CORBA::CountedPtr<ZV_OTS_Vesk_TransactionDirectory>;

#endif
