// Starts an ORB with the transaction service linked in, and runs one
// transaction through the published factory. Exit status 0 on success.
#include <CosTransactions.hh>
#include <platform/orb/ZV_ORB.h>
#include <plugin/Watch.h>

#include <cstdio>

int main(int argc, char** argv) {
  try {
    ZV_CORBA::ZV_ORB_var orb = ZV_CORBA::ORB_init(argc, argv, "consumer");
    CORBA::Object_var obj = orb->resolve_initial_references("TransactionFactory");
    CosTransactions::TransactionFactory_var factory =
        CosTransactions::TransactionFactory::_narrow(obj.in());
    CosTransactions::Control_var control = factory->create(10);
    CosTransactions::Terminator_var term = control->get_terminator();
    term->commit(true);
    // The installed snapshot interface sees the one transaction.
    const std::optional<ZV_OTS_Vesk_Watch::Snapshot> watch = ZV_OTS_Vesk_Watch::snapshot(orb.in());
    if (!watch || watch->counters.committed != 1 || watch->counters.live != 0) {
      std::fprintf(stderr, "consumer: the watch did not count the commit\n");
      return 1;
    }
    orb->destroy();
    std::puts("consumer: committed one transaction");
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e._name());
    return 1;
  }
}
