/*
 * Sets up a POA with user-assigned ids under the root POA's manager and makes transaction servants
 * in it, with recording participants beside them in the same ORB. Each transaction made gets the
 * fakes in services and directory as its surroundings. Teardown depends on its order: the
 * directory lets go first, then the POA is destroyed, and only then are the references counted.
 */
#include "tests/support/InProcessFixture.h"

#include "coordinator/TransactionImpl.h"

namespace ZV_Test {

CosTransactions::otid_t make_otid(const std::string& tid, CORBA::Long format_id) {
  CosTransactions::otid_t otid;
  otid.formatID = format_id;
  otid.bqual_length = 0;
  otid.tid.length(static_cast<CORBA::ULong>(tid.size()));
  for (CORBA::ULong i = 0; i < tid.size(); ++i) otid.tid[i] = static_cast<CORBA::Octet>(tid[i]);
  return otid;
}

InProcessFixture::InProcessFixture() {
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = orb.root_poa()->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = orb.root_poa()->the_POAManager();
  poa = orb.root_poa()->create_POA("transactions", manager.in(), policies);
  // create_POA copies the policies it is given, so this one can go at once.
  policies[0]->destroy();
}

InProcessFixture::~InProcessFixture() {
  directory.discard_all();
  // Waiting for completion (the second true) lets running requests finish before the references
  // are counted.
  poa->destroy(true, true);
  EXPECT_EQ(directory.refs(), 0) << "a transaction outlived its POA";
}

CosTransactions::Control_ptr InProcessFixture::make(CORBA::ULong time_out, bool imported,
                                                    const CosTransactions::otid_t* otid,
                                                    ZV_OTS_Vesk_TransactionImpl** servant) {
  // The counter moves only when no otid is given: the first such call gets tx-1.
  CosTransactions::otid_t id = otid ? *otid : make_otid("tx-" + std::to_string(++made));
  std::unique_ptr<ZV_OTS_Vesk_TransactionImpl::ImportOrigin> origin;
  if (imported) origin = std::make_unique<ZV_OTS_Vesk_TransactionImpl::ImportOrigin>();
  auto* tx = new ZV_OTS_Vesk_TransactionImpl(id, std::move(origin), time_out, poa.in(), &services,
                                             &directory);
  EXPECT_TRUE(tx->open(0));
  // id_to_reference needs an active object, so open has to come first.
  CORBA::Object_var obj = poa->id_to_reference(tx->object_id());
  if (servant) *servant = tx;
  return CosTransactions::Control::_unchecked_narrow(obj.in());
}

CosTransactions::Resource_ptr InProcessFixture::resource(const std::string& name, Fault on_commit,
                                                         Fault on_rollback) {
  PortableServer::Servant_var<TestResource> r = new TestResource(log, name);
  // `on_commit` is raised by commit_one_phase; a plain commit does not raise it.
  r->on_commit_one_phase = on_commit;
  r->on_rollback = on_rollback;
  CORBA::Object_var obj = orb.activate(r.in());
  return CosTransactions::Resource::_narrow(obj.in());
}

CosTransactions::Synchronization_ptr InProcessFixture::synchronization(const std::string& name,
                                                                       Fault on_before) {
  PortableServer::Servant_var<TestSynchronization> s = new TestSynchronization(log, name);
  s->on_before = on_before;
  CORBA::Object_var obj = orb.activate(s.in());
  return CosTransactions::Synchronization::_narrow(obj.in());
}

}  // namespace ZV_Test
