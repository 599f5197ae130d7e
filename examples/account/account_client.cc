// account_client: begins a transaction with Current, deposits into (or
// withdraws from) an account of another process, and ends the transaction.
//
//   account_client FACTORY ACCOUNT AMOUNT[,AMOUNT...] commit|rollback|timeout
//   account_client FACTORY ACCOUNT balance
//   account_client FACTORY transfer FROM TO AMOUNT commit|rollback|timeout
//
// Each AMOUNT is a deposit, or a withdrawal when negative, all in the one
// transaction, in order. A withdrawal that the balance does not cover
// prints "insufficient funds: balance N" and leaves the transaction able
// only to roll back; the client still ends it as asked. "transfer" takes
// AMOUNT from the account FROM and puts it into the account TO (their IORs,
// of one server or of two) in one transaction: with a service that runs
// two-phase commit, both change or neither does.
// FACTORY is the transaction service's address (corbaloc::... or IOR:...),
// ACCOUNT the account server's IOR. The client has no transaction service
// of its own: Current begins through the factory that
// -ORBInitRef TransactionFactory=FACTORY names, and every request the thread
// makes while it has a transaction carries that transaction. "timeout"
// begins with a time-out of 1 s, waits 2 s and then tries to commit. A
// commit that gets no answer (the service died, the connection broke)
// prints "no answer to the commit (EXCEPTION): the outcome is not known
// here" and exits 1.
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

namespace {

// Ends the thread's transaction as `how` says ("rollback", "timeout" or
// "commit"; "timeout" waits past the 1 s time-out first) and prints how it
// ended. Returns the exit status: 0 when it ended as asked.
int end_transaction(CosTransactions::Current_ptr current, const std::string& how) {
  if (how == "rollback") {
    current->rollback();
    std::puts("rolled back");
    return 0;
  }
  if (how == "timeout") std::this_thread::sleep_for(std::chrono::seconds(2));
  try {
    current->commit(true);
    std::puts("committed");
    return 0;
  } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
    std::puts("the transaction was rolled back");
  } catch (const CosTransactions::HeuristicMixed&) {
    std::puts("heuristic outcome: some participants committed, some rolled back");
  } catch (const CosTransactions::HeuristicHazard&) {
    std::puts("heuristic outcome: some participant's outcome is not known yet");
  } catch (const CORBA::SystemException& e) {
    // The service may have decided and be finishing without us (it died,
    // or its answer was lost): only it can tell.
    std::printf("no answer to the commit (%s): the outcome is not known here\n", e._name());
  }
  return 1;
}

bool is_ending(const std::string& how) {
  return how == "commit" || how == "rollback" || how == "timeout";
}

}  // namespace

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
  const bool transfer = argc >= 3 && std::string(argv[2]) == "transfer";
  if (argc < 4 || (transfer && (argc != 7 || !is_ending(argv[6])))) {
    std::fprintf(stderr,
                 "usage: account_client FACTORY ACCOUNT AMOUNT[,AMOUNT...] commit|rollback|timeout "
                 "[TLS options]\n"
                 "       account_client FACTORY ACCOUNT balance [TLS options]\n"
                 "       account_client FACTORY transfer FROM TO AMOUNT commit|rollback|timeout "
                 "[TLS options]\n");
    return 2;
  }
  const std::string factory = argv[1];
  const std::string what = transfer ? argv[6] : argc > 4 ? argv[4] : argv[3];
  std::vector<CORBA::Long> amounts;
  if (!transfer && argc > 4) {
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
    auto account = [&](const char* ior) {
      CORBA::Object_var obj = orb->string_to_object(ior);
      return Bank::Account::_narrow(obj.in());
    };
    CORBA::Object_var obj = orb->resolve_initial_references("TransactionCurrent");
    CosTransactions::Current_var current = CosTransactions::Current::_narrow(obj.in());
    int status = 0;

    if (transfer) {
      Bank::Account_var from = account(argv[3]);
      Bank::Account_var to = account(argv[4]);
      const CORBA::Long amount = static_cast<CORBA::Long>(std::atol(argv[5]));
      if (what == "timeout") current->set_timeout(1);
      current->begin();
      // Both run in this transaction, each in its own server.
      try {
        from->withdraw(amount);
        to->deposit(amount);
      } catch (const Bank::InsufficientFunds& e) {
        std::printf("insufficient funds: balance %lld\n", static_cast<long long>(e.balance));
      }
      status = end_transaction(current.in(), what);
    } else if (what == "balance") {
      Bank::Account_var one = account(argv[2]);
      std::printf("balance %lld\n", static_cast<long long>(one->balance()));
    } else {
      Bank::Account_var one = account(argv[2]);
      if (what == "timeout") current->set_timeout(1);
      current->begin();
      // Each runs in this transaction, in the server.
      try {
        for (CORBA::Long amount : amounts) {
          if (amount < 0) {
            one->withdraw(-amount);
          } else {
            one->deposit(amount);
          }
        }
      } catch (const Bank::InsufficientFunds& e) {
        std::printf("insufficient funds: balance %lld\n", static_cast<long long>(e.balance));
      }
      status = end_transaction(current.in(), what);
    }
    orb->destroy();
    return status;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "account_client: %s\n", e._name());
    return 1;
  }
}
