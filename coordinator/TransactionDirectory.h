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

class ZV_OTS_Vesk_TransactionDirectory {
 public:
  // Adds one use; drops one use (the last one may destroy the directory).
  virtual void add_ref() = 0;
  virtual void remove_ref() = 0;
  // Removes the entry for `otid`, if any; returns whether there was one.
  virtual bool remove_transaction(const CosTransactions::otid_t& otid) = 0;

 protected:
  ~ZV_OTS_Vesk_TransactionDirectory() = default;
};

#endif
