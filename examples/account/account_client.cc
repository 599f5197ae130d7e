// account_client: begins a transaction with Current, deposits into (or
// withdraws from) an account of another process, and ends the transaction.
//
//   account_client FACTORY ACCOUNT AMOUNT[,AMOUNT...] commit|rollback|timeout
//   account_client FACTORY ACCOUNT balance
//
// Each AMOUNT is a deposit, or a withdrawal when negative, all in the one
// transaction, in order. A withdrawal that the balance does not cover
// prints "insufficient funds: balance N" and leaves the transaction able
// only to roll back; the client still ends it as asked.
// FACTORY is the transaction service's address (corbaloc::... or IOR:...),
// ACCOUNT the account server's IOR. The client has no transaction service
// of its own: Current begins through the factory that
// -ORBInitRef TransactionFactory=FACTORY names, and every request the thread
// makes while it has a transaction carries that transaction. "timeout"
// begins with a time-out of 1 s, waits 2 s and then tries to commit.
// The TLS options of ots-vesk-server (--tls-cert FILE --tls-key FILE
// --tls-ca FILE, anywhere on the line) make it talk TLS, for a service and
// an account server started with them (FACTORY then corbaloc:ssliop:...).
#include <Bank.hh>
#include <ZV_OTS_Current.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/orb/TlsLoader.h"
#include "platform/orb/ZV_ORB.h"

int main(int argc, char** argv) {
  // TLS: the daemon's --tls-cert FILE --tls-key FILE --tls-ca FILE options.
  ZV_CORBA::ORBInitOptions init;
  try {
    const ZV_CORBA::TlsFiles tls = ZV_CORBA::take_tls_arguments(argc, argv);
    if (tls.any()) {
      ZV_CORBA::TlsLoader::install(tls);
      init.default_endpoint = "giop:ssl:127.0.0.1:";
    }
  } catch (const ZV_CORBA::TlsError& e) {
    std::fprintf(stderr, "account_client: %s\n", e.what());
    return 1;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: account_client FACTORY ACCOUNT AMOUNT[,AMOUNT...] commit|rollback|timeout "
                 "[TLS options]\n"
                 "       account_client FACTORY ACCOUNT balance [TLS options]\n");
    return 2;
  }
  const std::string factory = argv[1];
  const std::string account_ior = argv[2];
  const std::string what = argc > 4 ? argv[4] : argv[3];
  std::vector<CORBA::Long> amounts;
  if (argc > 4) {
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) {
      amounts.push_back(static_cast<CORBA::Long>(std::atol(item.c_str())));
    }
  }

  std::vector<std::string> args{argv[0], "-ORBInitRef", "TransactionFactory=" + factory};
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int ac = static_cast<int>(args.size());
  try {
    ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(ac, av.data(), "account_client", &init);
    CORBA::Object_var obj = orb->string_to_object(account_ior.c_str());
    Bank::Account_var account = Bank::Account::_narrow(obj.in());
    obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
    int status = 0;

    if (what == "balance") {
      std::printf("balance %lld\n", static_cast<long long>(account->balance()));
    } else {
      if (what == "timeout") current->set_timeout(1);
      current->begin();
      // Each runs in this transaction, in the server.
      try {
        for (CORBA::Long amount : amounts) {
          if (amount < 0) {
            account->withdraw(-amount);
          } else {
            account->deposit(amount);
          }
        }
      } catch (const Bank::InsufficientFunds& e) {
        std::printf("insufficient funds: balance %lld\n", static_cast<long long>(e.balance));
      }
      if (what == "rollback") {
        current->rollback();
        std::puts("rolled back");
      } else {
        if (what == "timeout") std::this_thread::sleep_for(std::chrono::seconds(2));
        try {
          current->commit(true);
          std::puts("committed");
        } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
          std::puts("the transaction was rolled back");
          status = 1;
        }
      }
    }
    orb->destroy();
    return status;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "account_client: %s\n", e._name());
    return 1;
  }
}
