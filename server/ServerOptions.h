// The command line of ots-vesk-server.
#ifndef ZV_SERVER_SERVER_OPTIONS_H
#define ZV_SERVER_SERVER_OPTIONS_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/Value.h"
#include "platform/orb/TlsLoader.h"

namespace ZV_Server {

struct ServerOptions {
  std::vector<std::string> endpoints;      // --endpoint, default giop:tcp:127.0.0.1:0
                                           // (giop:ssl:127.0.0.1:0 with --tls-cert)
  std::string ior_file;                    // --ior-file
  std::string config_file;                 // --config
  std::vector<std::pair<std::string, ZV_Config::Value>> settings;  // --set, in order
  std::vector<std::string> event_sinks;    // --event-log; none: the configuration's
  // --event-filter SUBSYSTEM=LEVELS, in order, the levels split at commas.
  std::vector<std::pair<std::string, ZV_Config::StringList>> event_filters;
  std::string orb_name;                    // --orb-name
  std::string naming_name;                 // --naming
  std::string http;                        // --http HOST:PORT; "" serves none
  // --two-phase, --log DIR, --node NAME: two-phase commit with its
  // decisions in DIR, as node NAME (both required with --two-phase).
  bool two_phase = false;
  std::string log_directory;
  std::string node_name;
  // --max-connections: the bound on incoming connections; 0 (not given):
  // kDefaultMaxConnections or half the open-file limit, the lower.
  unsigned max_connections = 0;
  std::vector<std::string> orb_arguments;  // -ORB<option> VALUE pairs, for omniORB
  ZV_CORBA::TlsFiles tls;                   // --tls-cert, --tls-key, --tls-ca, --tls-key-password-file
  bool allow_insecure = false;             // --allow-insecure
  bool help = false;
  bool version = false;
  std::string help_text;                   // filled when help is true
};

// The daemon's bound on incoming connections when --max-connections is not
// given and the open-file limit is high enough; and the highest one that
// may be given (omniORB leaves thread-per-connection mode at 10 000).
constexpr unsigned kDefaultMaxConnections = 4096;
constexpr unsigned kMaxMaxConnections = 8192;

// A command line that cannot be used; what() is one line naming the culprit.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses argv (argv[0] is the program). Throws UsageError, also for TLS
// options given in part (--tls-cert, --tls-key and --tls-ca go together)
// and for a giop:ssl endpoint without them. Files are not read here.
ServerOptions parse_server_options(int argc, char** argv);

}  // namespace ZV_Server

#endif
