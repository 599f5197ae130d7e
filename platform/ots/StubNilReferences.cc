/*
 * Calls each stub interface's _nil() once while the library loads, so that later calls find the
 * nil object already made.
 */
#include "platform/ots/StubNilReferences.h"

#include <CosTransactions.hh>
#include <ZV_Config.hh>
#include <ZV_Logging.hh>
#include <ZV_OTS_Current.hh>

namespace ZV_OTS {

void make_stub_nil_references() {
  // The results are dropped because only the side effect matters; a nil reference needs no
  // release.
  CosTransactions::TransactionFactory::_nil();
  CosTransactions::Control::_nil();
  CosTransactions::Terminator::_nil();
  CosTransactions::Coordinator::_nil();
  CosTransactions::RecoveryCoordinator::_nil();
  CosTransactions::Resource::_nil();
  CosTransactions::TransactionalObject::_nil();
  CosTransactions::Synchronization::_nil();
  CosTransactions::SubtransactionAwareResource::_nil();
  CosTransactions::Current::_nil();
  ZV_Logging::EventLog::_nil();
  ZV_Config::Configuration::_nil();
}

namespace {
struct MakeAtLoad {
  // The constructor of this static object is what runs the function at load time.
  MakeAtLoad() { make_stub_nil_references(); }
} make_at_load;
}  // namespace

}  // namespace ZV_OTS
