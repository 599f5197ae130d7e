// Command-line handling of ZV_CORBA::ORB_init: the platform's own -ORB
// options, which omniORB would refuse, are taken out of argv first.
#ifndef ZV_ORB_ORB_ARGUMENTS_H
#define ZV_ORB_ORB_ARGUMENTS_H

#include <stdexcept>
#include <string>

namespace ZV_CORBA {

// The platform's options found in an argv.
struct ORBArguments {
  bool has_id = false;
  std::string id;           // -ORBid
  bool has_name = false;
  std::string name;         // -ORBname
  std::string domains_dir;  // -ORBconfig_domains_dir
  std::string domain_name;  // -ORBdomain_name
};

// A platform option without its value. what() names the option.
class ORBArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Removes -ORBid, -ORBname, -ORBconfig_domains_dir and -ORBdomain_name, each
// followed by its value (or written OPTION=VALUE), from argv[0..argc) and
// returns their values. The remaining arguments keep their order; argc is
// lowered and argv[argc] set to null when there is room. Throws
// ORBArgumentError for an option without a value.
ORBArguments strip_platform_arguments(int& argc, char** argv);

// Removes every remaining "-ORBxxx value" pair (for logical ORBs after the
// first, whose options omniORB would ignore).
void strip_orb_arguments(int& argc, char** argv);

// True when argv or the environment gives omniORB an endpoint to listen on
// (endPoint, endPointNoPublish) or points it at a configuration file; the
// platform then leaves the endpoint to omniORB.
bool names_omniorb_endpoint(int argc, char** argv);

}  // namespace ZV_CORBA

#endif
