// ZV_Server::FactoryForwarder: the object behind the daemon's corbaloc
// address corbaloc::HOST:PORT/TransactionFactory.
//
// omniORB gives plain corbaloc keys only to objects of its "omniINSPOA".
// This servant lives there under the key "TransactionFactory" and answers
// every request with a location forward to the real factory, which clients
// then call directly.
#ifndef ZV_SERVER_FACTORY_FORWARDER_H
#define ZV_SERVER_FACTORY_FORWARDER_H

#include <CosTransactions.hh>

namespace ZV_Server {

class FactoryForwarder : public virtual POA_CosTransactions::TransactionFactory {
 public:
  // `factory` is duplicated.
  explicit FactoryForwarder(CosTransactions::TransactionFactory_ptr factory);

  // Both forward the request to the factory.
  CosTransactions::Control_ptr create(CORBA::ULong time_out) override;
  CosTransactions::Control_ptr recreate(const CosTransactions::PropagationContext& ctx) override;

 protected:
  ~FactoryForwarder() override;

 private:
  CosTransactions::TransactionFactory_var m_factory;
};

}  // namespace ZV_Server

#endif
