// The driver's ORB: the client of the services, the host of the
// participants and of the baseline's callback object.
#ifndef ZV_BENCH_BENCH_CLIENT_H
#define ZV_BENCH_BENCH_CLIENT_H

#include <CosTransactions.hh>
#include <ZV_Bench.hh>

#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchParticipants.h"
#include "platform/orb/TlsLoader.h"
#include "platform/orb/ZV_ORB.h"

namespace ZV_BenchDriver {

class BenchClient {
 public:
  // Starts the ORB on giop:tcp:127.0.0.1 with o.orb_args, activates its
  // root POA, and activates the participants of o.max_threads() threads
  // and the callback object. With `tls` (read here, not kept) the driver
  // also listens on giop:ssl with those credentials, so that a TLS service
  // calls its participants over TLS (a plain one still over TCP); the TLS
  // transport is loaded before the ORB starts. Throws the ORB's exceptions.
  // Main thread, once; no lock.
  BenchClient(const BenchOptions& o, const ZV_CORBA::TlsFiles* tls);

  // Releases the references and destroys the ORB. The services that hold
  // references into this ORB must be gone first.
  ~BenchClient();

  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  // The ORB; this object keeps it. Any thread.
  ZV_CORBA::ZV_ORB_ptr orb() const { return m_orb.in(); }

  // The participants of client thread `thread` (0 .. o.max_threads() - 1;
  // throws std::out_of_range beyond); this object keeps them. Any thread.
  const Participants& participants(int thread) const { return m_participants.at(thread); }

  // The driver's own transaction service (the plug-in is linked in too),
  // which imports the service's transactions; resolved on first use, kept
  // by this object (the caller does not release it). Main thread.
  CosTransactions::TransactionFactory_ptr local_factory();

  // The baseline's callback object; this object keeps it. Any thread.
  ZV_Bench::Pinger_ptr callback() const { return m_callback.in(); }

  // A POA of the driver's with user-assigned object ids, as the service's
  // transaction POA has, under the root POA's manager; made on first use
  // (main thread), kept by this object (the caller does not release it).
  PortableServer::POA_ptr user_id_poa();

 private:
  // Activates `servant` in the root POA; the POA owns it. The caller
  // owns the returned reference.
  CORBA::Object_ptr activate(PortableServer::ServantBase* servant);

  ZV_CORBA::ZV_ORB_var m_orb;
  PortableServer::POA_var m_root;
  std::vector<Participants> m_participants;
  ZV_Bench::Pinger_var m_callback;
  PortableServer::POA_var m_user_id_poa;
  CosTransactions::TransactionFactory_var m_local_factory;
};

}  // namespace ZV_BenchDriver

#endif
