// ZV_OTS_Vesk_TransactionDirectory: what a transaction needs of the
// registry that lists it: to leave it when it ends, and to keep the
// registry alive while it may still do so.
//
// The registry implements it; tests may give a transaction a fake. Thread
// safety is the implementation's: the registry takes its own lock, which a
// transaction may call under its own.
#ifndef ZV_COORDINATOR_TRANSACTION_DIRECTORY_H
#define ZV_COORDINATOR_TRANSACTION_DIRECTORY_H

#include <CosTransactions.hh>

#include "platform/base/CountedRef.h"

class ZV_OTS_Vesk_TransactionDirectory {
 public:
  // Adds one use; drops one use (the last one may destroy the directory).
  virtual void _add_ref() = 0;
  virtual void _remove_ref() = 0;
  // Removes the entry for `otid`, if any; returns whether there was one.
  virtual bool remove_transaction(const CosTransactions::otid_t& otid) = 0;

 protected:
  ~ZV_OTS_Vesk_TransactionDirectory() = default;
};

// One use of a directory, held for the life of the holder.
using ZV_OTS_Vesk_DirectoryRef = ZV_CORBA::CountedRef<ZV_OTS_Vesk_TransactionDirectory>;

#endif
