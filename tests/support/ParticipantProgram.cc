/*
 * Turns a participant program's command line into options, and starts an ORB with its root POA and
 * Current resolved.
 */
#include "tests/support/ParticipantProgram.h"

#include <iostream>
#include <vector>

namespace ZV_Test {

std::optional<std::map<std::string, std::string>> pair_options(
    int argc, char** argv, std::initializer_list<const char*> required) {
  std::map<std::string, std::string> opt;
  // A last key without a value is ignored: "prog --port 5000 --name" stores only --port. A
  // repeated key keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* k : required) {
    if (!opt.count(k)) {
      std::cerr << "missing " << k << "\n";
      return std::nullopt;
    }
  }
  return opt;
}

ParticipantOrb participant_orb(const std::string& name, const std::string& port,
                               const std::string& factory) {
  std::vector<std::string> args{name, "-ORBendPoint", "giop:tcp:127.0.0.1:" + port, "-ORBInitRef",
                                "TransactionFactory=" + factory};
  std::vector<char*> av;
  // ORB_init gets pointers into the strings of `args`, so these must stay unchanged until it
  // returns. The closing null is not counted in `ac`.
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int ac = static_cast<int>(args.size());
  ParticipantOrb p;
  p.orb = ZV_CORBA::ORB_init(ac, av.data(), name.c_str());
  CORBA::Object_var obj = p.orb->resolve_initial_references("RootPOA");
  p.root = PortableServer::POA::_narrow(obj.in());
  p.manager = p.root->the_POAManager();
  obj = p.orb->resolve_initial_references("TransactionCurrent");
  p.current = CosTransactions::Current::_narrow(obj.in());
  return p;
}

}  // namespace ZV_Test
