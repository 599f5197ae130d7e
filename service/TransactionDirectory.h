// ZV_OTS_Vesk_TransactionDirectory: what a transaction needs of the
// registry that lists it: to leave it when it ends, and to keep the
// registry alive while it may still do so.
//
// The registry implements it; tests may give a transaction a fake. Thread
// safety is the implementation's: the registry takes its own lock, which a
// transaction may call under its own.
//
// ZV_OTS_Vesk_ListedTransaction: what the registry keeps of a live
// transaction. The registry holds the transaction itself (a counted hold)
// rather than an object reference to it, so that a transaction that nobody
// in this process refers to, a remote client's, costs no object reference
// while it lives.
#ifndef ZV_SERVICE_TRANSACTION_DIRECTORY_H
#define ZV_SERVICE_TRANSACTION_DIRECTORY_H

#include <CosTransactions.hh>

#include "platform/base/CountedPtr.h"
#include "platform/base/CountedRef.h"

class ZV_OTS_Vesk_ListedTransaction {
 public:
  // Adds one hold; drops one hold (the last one may destroy it).
  virtual void _add_ref() = 0;
  virtual void _remove_ref() = 0;
  // A reference to the transaction, owned by the caller: one that a holder
  // in this process has, or a new one. After the transaction has left its
  // POA the reference still names it, and calls on it raise
  // OBJECT_NOT_EXIST. Throws CORBA::OBJECT_NOT_EXIST when its POA is gone.
  // Must not be called under the registry's lock.
  virtual CosTransactions::Control_ptr control() = 0;
  // Takes back a transaction that no client can have completed: rolls it
  // back quietly and leaves its POA (during the ORB's shut-down).
  virtual void discard() = 0;
  // Whether recreate made it, as the subordinate of a foreign superior.
  virtual bool imported() const = 0;
  // Whether a propagation context whose coordinator is `coordinator` is
  // this transaction's: `coordinator` is the transaction's own object or,
  // for a subordinate, the superior's coordinator it was imported from,
  // compared by object identity (object key and address), never by what
  // the context claims. Makes no remote call. Must not be called under the
  // registry's lock.
  virtual bool named_by(CosTransactions::Coordinator_ptr coordinator) = 0;

 protected:
  ~ZV_OTS_Vesk_ListedTransaction() = default;
};

using ZV_OTS_Vesk_ListedTransactionPtr = ZV_CORBA::CountedPtr<ZV_OTS_Vesk_ListedTransaction>;

class ZV_OTS_Vesk_TransactionDirectory {
 public:
  // Adds one use; drops one use (the last one may destroy the directory).
  virtual void _add_ref() = 0;
  virtual void _remove_ref() = 0;
  // Removes the entry of `tx` under `otid`, if any; returns whether there
  // was one.
  virtual bool remove_transaction(const CosTransactions::otid_t& otid,
                                  ZV_OTS_Vesk_ListedTransaction* tx) = 0;

 protected:
  ~ZV_OTS_Vesk_TransactionDirectory() = default;
};

// One use of a directory, held for the life of the holder.
using ZV_OTS_Vesk_DirectoryRef = ZV_CORBA::CountedRef<ZV_OTS_Vesk_TransactionDirectory>;

#endif
