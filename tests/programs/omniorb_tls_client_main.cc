// omniorb_tls_client: a client whose TLS credentials come through omniORB's
// own options (-ORBsslCAFile, -ORBsslKeyFile with the key and certificate
// in one file, -ORBsslKeyPassword), which take any certificate as it is:
// the service is then the one to refuse an expired one or one of another CA.
//
//   omniorb_tls_client FACTORY -ORBssl... VALUE ...
//
// Creates a transaction and rolls it back. Prints "created" and exits with
// 0 when that worked; otherwise prints the exception on stderr and exits 1.
#include <CosTransactions.hh>
#include <omniORB4/sslContext.h>

#include <cstdio>

int main(int argc, char** argv) {
  // Before omniORB initialises OpenSSL: no exit handler of OpenSSL's may
  // free thread state under an omniORB thread still ending.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const char* opts[][2] = {{"endPoint", "giop:ssl:127.0.0.1:"}, {nullptr, nullptr}};
  CORBA::ORB_var orb;
  int status = 1;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4", opts);
    if (argc != 2) {
      std::fprintf(stderr, "usage: %s FACTORY -ORBssl... VALUE ...\n", argv[0]);
      status = 2;
    } else {
      CORBA::Object_var obj = orb->string_to_object(argv[1]);
      omniORB::setClientCallTimeout(obj.in(), 10000);
      CosTransactions::TransactionFactory_var factory =
          CosTransactions::TransactionFactory::_narrow(obj.in());
      CosTransactions::Control_var control = factory->create(30);
      std::puts("created");
      std::fflush(stdout);
      CosTransactions::Terminator_var terminator = control->get_terminator();
      terminator->rollback();
      status = 0;
    }
  } catch (const CORBA::SystemException& e) {
    std::fprintf(stderr, "omniorb_tls_client: %s (minor 0x%lx)\n", e._name(),
                 static_cast<unsigned long>(e.minor()));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "omniorb_tls_client: %s\n", e._name());
  }
  if (!CORBA::is_nil(orb.in())) orb->destroy();
  return status;
}
