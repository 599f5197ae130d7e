// ZV_Test::ParticipantProgram: what the tests' participant programs
// (pg_participant, lr_participant) share: their "--key value" options, and
// an ORB on a fixed loopback port whose TransactionFactory is the
// coordinator's, with its root POA and Current.
#ifndef ZV_TESTS_SUPPORT_PARTICIPANT_PROGRAM_H
#define ZV_TESTS_SUPPORT_PARTICIPANT_PROGRAM_H

#include <ZV_OTS_Current.hh>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "platform/orb/ZV_ORB.h"

namespace ZV_Test {

// argv[1..] as "--key value" pairs; nothing (after "missing KEY" on
// standard error) when a key of `required` is absent.
std::optional<std::map<std::string, std::string>> pair_options(
    int argc, char** argv, std::initializer_list<const char*> required);

struct ParticipantOrb {
  ZV_CORBA::ZV_ORB_var orb;
  PortableServer::POA_var root;
  PortableServer::POAManager_var manager;  // the root POA's
  CosTransactions::Current_var current;
};

// ORB `name` listening on giop:tcp:127.0.0.1:PORT only, with
// -ORBInitRef TransactionFactory=FACTORY. Raises what ORB_init raises.
ParticipantOrb participant_orb(const std::string& name, const std::string& port,
                               const std::string& factory);

}  // namespace ZV_Test

#endif
