/*
 * Answers both factory operations by throwing omniORB's LOCATION_FORWARD, so the client's ORB
 * resends the request to the held factory.
 */
#include "server/FactoryForwarder.h"

namespace ZV_Server {

FactoryForwarder::FactoryForwarder(CosTransactions::TransactionFactory_ptr factory)
    : m_factory(CosTransactions::TransactionFactory::_duplicate(factory)) {}

FactoryForwarder::~FactoryForwarder() = default;

CosTransactions::Control_ptr FactoryForwarder::create(CORBA::ULong) {
  // The exception takes over the reference, hence the duplicate; 0 means not permanent.
  throw omniORB::LOCATION_FORWARD(CORBA::Object::_duplicate(m_factory.in()), 0);
}

CosTransactions::Control_ptr FactoryForwarder::recreate(const CosTransactions::PropagationContext&) {
  throw omniORB::LOCATION_FORWARD(CORBA::Object::_duplicate(m_factory.in()), 0);
}

}  // namespace ZV_Server
