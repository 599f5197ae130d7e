/*
 * Runs ots_peer as a child and deals with it in two ways: its standard streams carry the start-up
 * lines and the end of input that stops it, and CORBA references carry the calls. Start-up reads
 * the references that the child prints and turns them into proxies. Both ways of ending it drop
 * the proxies before closing its input, so calls() has to come before stop().
 */
#include "tests/support/PeerProcess.h"

#include <stdexcept>

namespace ZV_Test {

PeerProcess::PeerProcess(CORBA::ORB_ptr orb, const std::vector<std::string>& settings)
    : m_events(m_dir.file("events.jsonl")) {
  std::vector<std::string> args{"--events", m_events.path()};
  for (const std::string& s : settings) {
    args.push_back("--set");
    args.push_back(s);
  }
  m_process = std::make_unique<ChildProcess>(std::string(ZV_TEST_BIN_DIR) + "/ots_peer", args,
                                             m_dir.file("stderr.txt"));
  std::string peer_ior, factory_ior;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The two lines may come in either order, and other lines are passed over. One deadline covers
  // the whole wait, so each read gets what is left of the 20 s.
  while (peer_ior.empty() || factory_ior.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = m_process->read_line(left);
    if (!line) throw std::runtime_error("ots_peer did not start: " + read_file(m_dir.file("stderr.txt")));
    if (line->rfind("peer: ", 0) == 0) peer_ior = line->substr(6);
    if (line->rfind("factory: ", 0) == 0) factory_ior = line->substr(9);
  }
  CORBA::Object_var p = orb->string_to_object(peer_ior.c_str());
  m_peer = ZV_Test::Peer::_narrow(p.in());
  CORBA::Object_var f = orb->string_to_object(factory_ior.c_str());
  m_factory = CosTransactions::TransactionFactory::_narrow(f.in());
}

PeerProcess::~PeerProcess() {
  m_peer = ZV_Test::Peer::_nil();
  m_factory = CosTransactions::TransactionFactory::_nil();
  m_process->close_stdin();
  m_process->wait(std::chrono::seconds(10));
}

std::optional<int> PeerProcess::stop() {
  m_peer = ZV_Test::Peer::_nil();
  m_factory = CosTransactions::TransactionFactory::_nil();
  m_process->close_stdin();
  return m_process->wait(std::chrono::seconds(20));
}

std::vector<std::string> PeerProcess::calls() {
  // The _var owns the returned sequence, so the strings are copied out before it goes.
  ZV_Test::Strings_var s = m_peer->calls();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < s->length(); ++i) out.emplace_back(s[i].in());
  return out;
}

}  // namespace ZV_Test
