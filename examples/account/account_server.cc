// account_server: a server whose Account object takes part in its
// callers' transactions, found through its own TransactionCurrent.
//
//   account_server [--tls-cert FILE --tls-key FILE --tls-ca FILE] [-ORBxxx VALUE ...]
//
// With the TLS options (those of ots-vesk-server, with its
// --tls-key-password-file FILE or ZV_OTS_TLS_KEY_PASSWORD) it listens on
// giop:ssl:127.0.0.1 only.
//
// The transaction service plug-in is linked in: a request that carries a
// transaction of another process is imported into this one (the server's
// own transaction service joins it by interposition), so the servant sees
// the caller's transaction as its current one and registers a Resource of
// its own with it. Prints "account: IOR:..." when ready, one line per
// completion it takes part in, and runs until SIGINT or SIGTERM.
#include <Bank.hh>
#include <ZV_OTS_Current.hh>
#include <signal.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/StopSignals.h"
#include "platform/orb/TlsLoader.h"
#include "platform/orb/ZV_ORB.h"

namespace {

class AccountImpl;

// What one transaction has deposited so far: the resource of the account in
// that transaction. The transaction commits or rolls it back.
class Deposit : public virtual POA_CosTransactions::Resource {
 public:
  Deposit(AccountImpl& account, std::string transaction)
      : m_account(account), m_transaction(std::move(transaction)) {}

  void add(CORBA::Long amount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_amount += amount;
  }

  // One-phase commit: the only resource of the transaction applies itself.
  void commit_one_phase() override;
  void rollback() override;
  // Not asked for by a one-phase commit; answered in case a two-phase
  // superior drives the resource directly.
  CosTransactions::Vote prepare() override { return CosTransactions::VoteCommit; }
  void commit() override { commit_one_phase(); }
  void forget() override {}

 private:
  CORBA::Long take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const CORBA::Long a = m_amount;
    m_amount = 0;
    return a;
  }

  AccountImpl& m_account;
  const std::string m_transaction;
  std::mutex m_mutex;
  CORBA::Long m_amount = 0;
};

class AccountImpl : public virtual POA_Bank::Account {
 public:
  AccountImpl(CosTransactions::Current_ptr current, PortableServer::POA_ptr poa)
      : m_current(CosTransactions::Current::_duplicate(current)),
        m_poa(PortableServer::POA::_duplicate(poa)) {}

  void deposit(CORBA::Long amount) override {
    // The caller's transaction is this upcall's current one.
    CosTransactions::Control_var control = m_current->get_control();
    if (CORBA::is_nil(control.in())) throw CORBA::TRANSACTION_REQUIRED(0, CORBA::COMPLETED_NO);
    CORBA::String_var name = m_current->get_transaction_name();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_pending.find(name.in());
    if (found == m_pending.end()) {
      // First deposit of this transaction: enlist a resource with it.
      PortableServer::Servant_var<Deposit> d = new Deposit(*this, name.in());
      PortableServer::ObjectId_var id = m_poa->activate_object(d.in());
      CORBA::Object_var obj = m_poa->id_to_reference(id.in());
      CosTransactions::Resource_var resource = CosTransactions::Resource::_narrow(obj.in());
      CosTransactions::Coordinator_var coordinator = control->get_coordinator();
      CosTransactions::RecoveryCoordinator_var rc = coordinator->register_resource(resource.in());
      found = m_pending.emplace(name.in(), d._retn()).first;
    }
    found->second->add(amount);
  }

  CORBA::Long balance() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_balance;
  }

  // Called by a Deposit when its transaction ends.
  void ended(Deposit* d, const std::string& transaction, CORBA::Long amount, bool committed) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (committed) m_balance += amount;
      m_pending.erase(transaction);
      std::printf("%s deposit of %d in %s; balance %d\n", committed ? "committed" : "rolled back",
                  static_cast<int>(amount), transaction.c_str(), static_cast<int>(m_balance));
      std::fflush(stdout);
    }
    PortableServer::ObjectId_var id = m_poa->servant_to_id(d);
    m_poa->deactivate_object(id.in());
    d->_remove_ref();
  }

 private:
  CosTransactions::Current_var m_current;
  PortableServer::POA_var m_poa;
  std::mutex m_mutex;
  std::map<std::string, Deposit*> m_pending;  // one reference each
  CORBA::Long m_balance = 0;
};

void Deposit::commit_one_phase() { m_account.ended(this, m_transaction, take(), true); }
void Deposit::rollback() { m_account.ended(this, m_transaction, take(), false); }

}  // namespace

int main(int argc, char** argv) {
  // Only the waiting thread below receives these.
  ZV_StopSignals::block();

  try {
    // TLS (--tls-cert FILE --tls-key FILE --tls-ca FILE, as the daemon's):
    // the credentials go in before the ORB starts, and it then listens on
    // giop:ssl only.
    ZV_CORBA::ORBInitOptions init;
    const ZV_CORBA::TlsFiles tls = ZV_CORBA::take_tls_arguments(argc, argv);
    if (tls.any()) {
      ZV_CORBA::TlsLoader::install(tls);
      init.default_endpoint = "giop:ssl:127.0.0.1:";
    }
    // ZV_CORBA::ORB_init listens on 127.0.0.1 unless told otherwise.
    ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argc, argv, "account_server", &init);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());

    PortableServer::Servant_var<AccountImpl> account = new AccountImpl(current.in(), root.in());
    PortableServer::ObjectId_var id = root->activate_object(account.in());
    obj = root->id_to_reference(id.in());
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    CORBA::String_var ior = orb->object_to_string(obj.in());
    std::printf("account: %s\n", ior.in());
    std::fflush(stdout);

    ZV_StopSignals::wait();
    orb->shutdown(true);
    orb->destroy();
    return 0;
  } catch (const ZV_CORBA::TlsError& e) {
    std::fprintf(stderr, "account_server: %s\n", e.what());
    return 1;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "account_server: %s\n", e._name());
    return 1;
  }
}
