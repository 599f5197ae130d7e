// ZV_Test::PeerProcess: the ots_peer test program (a second process with
// the transaction service plug-in and a ZV_Test::Peer object).
#ifndef ZV_TESTS_SUPPORT_PEER_PROCESS_H
#define ZV_TESTS_SUPPORT_PEER_PROCESS_H

#include <ZV_Test.hh>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/EventFile.h"
#include "tests/support/TempDir.h"

namespace ZV_Test {

class PeerProcess {
 public:
  // Starts ots_peer with `settings` ("KEY=VALUE", passed as --set) and its
  // events in a JSON-lines file; resolves its Peer and factory through
  // `orb`. Throws std::runtime_error when it does not come up in 20 s.
  PeerProcess(CORBA::ORB_ptr orb, const std::vector<std::string>& settings = {});
  // Lets the peer shut down on end of input, then makes sure it is gone.
  ~PeerProcess();

  ZV_Test::Peer_ptr peer() { return m_peer.in(); }
  CosTransactions::TransactionFactory_ptr factory() { return m_factory.in(); }
  const EventFile& events() const { return m_events; }
  ChildProcess& process() { return *m_process; }
  std::vector<std::string> calls();
  // Lets the peer shut down on end of input and returns its exit status
  // (nothing when it does not end in 20 s); a sanitizer's report shows in it.
  std::optional<int> stop();

 private:
  TempDir m_dir;
  EventFile m_events;
  std::unique_ptr<ChildProcess> m_process;
  ZV_Test::Peer_var m_peer;
  CosTransactions::TransactionFactory_var m_factory;
};

}  // namespace ZV_Test

#endif
