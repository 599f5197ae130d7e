/*
 * Turns the daemon's argument list into a ServerOptions, or throws UsageError with a one-line
 * message. The -ORB pairs are set aside first, CLI11 parses the rest straight into the struct, and
 * the rules that span options or look inside a value are checked afterwards. The order matters: a
 * request for help returns before those checks, and the default endpoint depends on the TLS
 * options. Sinks, filters and the HTTP address are only tested here and stay text in the result.
 */
#include "server/ServerOptions.h"

#include <CLI/CLI.hpp>

#include <cstring>

#include "http/HttpAddress.h"
#include "platform/logging/EventLog.h"

namespace ZV_Server {

namespace {

// rfind with position 0 is a starts-with test. The size checks ask for at least one character of
// path: "file:" has 5 and is refused, "file:x" has 6 and passes. Whether the path can be opened is
// not tried.
bool valid_sink(const std::string& s) {
  return s == "stderr" || s == "syslog" || (s.rfind("file:", 0) == 0 && s.size() > 5) ||
         (s.rfind("jsonl:", 0) == 0 && s.size() > 6);
}

// CLI11 reports in several lines at times; the daemon's contract is one.
std::string one_line(std::string text) {
  // Line ends become spaces and trailing spaces go, so "a\nb\n" comes out as "a b".
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

ServerOptions parse_server_options(int argc, char** argv) {
  ServerOptions options;

  // -ORB options go to omniORB untouched; CLI11 would read "-ORBx" as a
  // cluster of short flags.
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    // A bare -ORB names no option and is left for CLI11 to judge.
    if (std::strncmp(argv[i], "-ORB", 4) == 0 && std::strlen(argv[i]) > 4) {
      if (i + 1 >= argc) throw UsageError(std::string("option ") + argv[i] + " needs a value");
      options.orb_arguments.emplace_back(argv[i]);
      // The value is taken as it stands, even when it begins with a dash; the extra step of i
      // keeps it out of rest.
      options.orb_arguments.emplace_back(argv[i + 1]);
      ++i;
    } else {
      rest.emplace_back(argv[i]);
    }
  }

  CLI::App app("ots-vesk-server: a lightweight CORBA transaction service (CosTransactions)",
               "ots-vesk-server");
  // Removes CLI11's built-in help flag, which would end the parse with an exception. The -h added
  // below is an ordinary flag, so the parse runs to its end and a bad option beside --help is
  // still reported.
  app.set_help_flag();
  // Raw text that needs work after the parse. The other options are bound by reference to fields
  // of options, which app.parse fills directly.
  std::vector<std::string> sets, filters;
  bool verbose = false;
  app.add_flag("-h,--help", options.help, "Print this help and exit");
  app.add_flag("--version", options.version, "Print the version and exit");
  app.add_option("--endpoint", options.endpoints,
                 "omniORB endpoint to listen on, repeatable (default: giop:tcp:127.0.0.1:0, "
                 "loopback on any free port)")
      ->type_name("EP");
  app.add_option("--ior-file", options.ior_file,
                 "Write the factory's IOR to FILE once ready (atomically); removed at shut-down")
      ->type_name("FILE");
  app.add_option("--config", options.config_file,
                 "Configuration domain file (TOML) (default: none, every setting at its default)")
      ->type_name("FILE");
  app.add_option("--set", sets,
                 "Set a configuration key, repeatable, winning over the file; KEY in colon form "
                 "(plugins:ots_vesk:transaction_timeout_period), VALUE an integer, true/false "
                 "or a string")
      ->type_name("KEY=VALUE");
  app.add_option("--event-log", options.event_sinks,
                 "Event log sink: stderr, file:PATH, jsonl:PATH or syslog; repeatable "
                 "(default: the configuration's event_log:sink, else stderr)")
      ->type_name("SINK");
  app.add_option("--event-filter", filters,
                 "Priorities to log for a subsystem, repeatable; LEVELS is a comma-separated "
                 "list of info, warning, error, fatal, or a number (default: errors only)")
      ->type_name("SUBSYSTEM=LEVELS");
  CLI::Option* cert = app.add_option("--tls-cert", options.tls.cert_file,
                                     "TLS: this service's certificate (PEM, then its chain); "
                                     "listen on giop:ssl and call over TLS where a reference "
                                     "offers it")
                          ->type_name("FILE");
  CLI::Option* key = app.add_option("--tls-key", options.tls.key_file,
                                    "TLS: the certificate's private key (PEM, may be encrypted)")
                         ->type_name("FILE");
  CLI::Option* ca = app.add_option("--tls-ca", options.tls.ca_file,
                                   "TLS: the CA (PEM) that must have signed every peer's "
                                   "certificate; peers without one are refused")
                        ->type_name("FILE");
  CLI::Option* password =
      app.add_option("--tls-key-password-file", options.tls.key_password_file,
                     std::string("TLS: the key's password is the first line of FILE (else "
                                 "the environment variable ") +
                         ZV_CORBA::kTlsKeyPasswordVariable + ")")
          ->type_name("FILE");
  // needs returns the option it was called on, so the certificate requires both the key and the
  // CA. With the next two lines, any one of the three demands the others: --tls-ca alone asks for
  // --tls-cert, which asks for --tls-key.
  cert->needs(key)->needs(ca);
  key->needs(cert);
  ca->needs(cert);
  password->needs(key);
  app.add_flag("--allow-insecure", options.allow_insecure,
               "Allow plain giop:tcp endpoints beyond loopback");
  app.add_flag("-v,--verbose", verbose, "Same as --event-filter ZV_OTS_VESK=info,error");
  // The range starts at 1, so an explicit 0 is refused and 0 in max_connections keeps meaning "not
  // given".
  app.add_option("--max-connections", options.max_connections,
                 "Incoming connections to keep at most; beyond it the one idle the longest is "
                 "closed for a new one (default: " +
                     std::to_string(kDefaultMaxConnections) +
                     " or half the open-file limit, the lower; at most 64 below that limit)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxMaxConnections));
  app.add_option("--orb-name", options.orb_name,
                 "ORB name, which selects configuration scopes (default: ots-vesk-server)")
      ->type_name("NAME");
  app.add_option("--naming", options.naming_name,
                 "Also bind the factory under NAME in the naming service given by "
                 "-ORBInitRef NameService=... (rebinds a taken name)")
      ->type_name("NAME");
  app.add_option("--http", options.http,
                 "Serve the read-only HTTP endpoint (/ status page, /metrics for Prometheus, "
                 "/transactions JSON) on HOST:PORT, loopback unless --allow-insecure; port 0 "
                 "takes a free one (default: none)")
      ->type_name("HOST:PORT");
  app.add_flag("--two-phase", options.two_phase,
               "Two-phase commit: a transaction takes several resources and its decisions are "
               "kept in --log DIR, as --node NAME; needs a fixed --endpoint port, since the "
               "references participants keep must survive a restart");
  app.add_option("--log", options.log_directory,
                 "The folder of the decision log (with --two-phase)")
      ->type_name("DIR");
  app.add_option("--node", options.node_name,
                 "The node name that owns the decision log (with --two-phase)")
      ->type_name("NAME");
  app.footer(
      "Other -ORB<option> VALUE pairs go to omniORB unchanged.\n"
      "When ready, prints: ready, endpoint: EP (each), factory: corbaloc::HOST:PORT/"
      "TransactionFactory (corbaloc:ssliop:HOST:PORT/... with TLS), http: http://HOST:PORT/ "
      "(with --http), ior: IOR:...\n"
      "Stops gracefully on SIGINT or SIGTERM (live transactions are rolled back); a second "
      "signal ends it at once.\n"
      "-ORBssl... options other than the files (-ORBsslAcceptTimeOut, ...) go to omniORB's TLS "
      "transport; peer certificates are always required and verified.\n"
      "Exit status: 0 after a graceful stop, 1 for a start-up failure, 2 for a bad command "
      "line, 130 when a second signal cut the shut-down short.");

  // CLI11 expects a vector of arguments last one first, since it pops them from the back. In
  // command-line order a value would be read before its option.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw UsageError(one_line(e.what()));
  }
  // The text is made here because app ends with this function. Returning now lets --help work
  // beside an incomplete --two-phase, but also leaves the default endpoint unset.
  if (options.help) {
    options.help_text = app.help();
    return options;
  }

  const bool tls = !options.tls.cert_file.empty();
  if (options.two_phase) {
    if (options.log_directory.empty() || options.node_name.empty()) {
      throw UsageError("--two-phase needs --log DIR and --node NAME");
    }
    // One endpoint with a fixed port is enough. The text after the last colon decides:
    // "giop:tcp:host:2809" gives "2809" and counts, "giop:tcp:host:0" does not, nor does one that
    // ends in the colon. Without any --endpoint the list is still empty here and the check fails,
    // as it should: the default has port 0.
    bool fixed = false;
    for (const std::string& ep : options.endpoints) {
      const std::size_t colon = ep.rfind(':');
      if (colon != std::string::npos && colon + 1 < ep.size() && ep.substr(colon + 1) != "0") {
        fixed = true;
      }
    }
    if (!fixed) {
      throw UsageError(
          "--two-phase needs an --endpoint with a fixed port: participants must reach the same "
          "references after a restart");
    }
  } else if (!options.log_directory.empty() || !options.node_name.empty()) {
    throw UsageError("--log and --node go with --two-phase");
  }
  // Must come before the endpoint loop at the end, so that the default passes the same checks as a
  // given one.
  if (options.endpoints.empty()) {
    options.endpoints.emplace_back(tls ? "giop:ssl:127.0.0.1:0" : "giop:tcp:127.0.0.1:0");
  }
  for (const std::string& sink : options.event_sinks) {
    if (!valid_sink(sink)) {
      throw UsageError("--event-log " + sink +
                       ": unknown sink (use stderr, file:PATH, jsonl:PATH or syslog)");
    }
  }
  for (const std::string& s : sets) {
    const std::size_t eq = s.find('=');
    // The first '=' splits, so a value may hold more of them. Without a space find gives npos, the
    // largest value, so only a space before the '=' is refused: "a b=1" fails (1 < 3), "k=a b"
    // passes (3 > 1). An empty value, as in "k=", passes too.
    if (eq == std::string::npos || eq == 0 || s.find(' ') < eq) {
      throw UsageError("--set " + s + ": expected KEY=VALUE");
    }
    options.settings.emplace_back(s.substr(0, eq), ZV_Config::parse_value(s.substr(eq + 1)));
  }
  // The entry for -v precedes those of --event-filter, wherever it stood on the command line.
  if (verbose) options.event_filters.emplace_back("ZV_OTS_VESK", ZV_Config::StringList{"info", "error"});
  for (const std::string& f : filters) {
    const std::size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == f.size()) {
      throw UsageError("--event-filter " + f + ": expected SUBSYSTEM=LEVELS");
    }
    ZV_Config::StringList levels;
    const std::string levels_text = f.substr(eq + 1);
    std::size_t start = 0;
    // The <= keeps the empty piece after a trailing comma: "info," has size 5, start becomes 5,
    // and "" is added for parse_priorities to judge instead of being dropped.
    while (start <= levels_text.size()) {
      const std::size_t comma = levels_text.find(',', start);
      // For the last piece comma is npos, and substr cuts the huge length down to what is left.
      levels.push_back(levels_text.substr(start, comma - start));
      // Without this break npos + 1 would wrap to 0 and the split would start over for ever.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    try {
      // Called for its exception alone; the result is dropped and the levels are stored as text.
      ZV_Logging::PlatformEventLog::parse_priorities(levels);
    } catch (const ZV_Logging::EventLogError& e) {
      throw UsageError("--event-filter " + f + ": " + e.what());
    }
    options.event_filters.emplace_back(f.substr(0, eq), std::move(levels));
  }
  if (!options.http.empty()) {
    try {
      // Also only a check, so that a malformed address counts as a usage error before anything is
      // started.
      ZV_OTS_Vesk_HttpAddress::parse(options.http);
    } catch (const ZV_OTS_Vesk_HttpAddress::Invalid& e) {
      throw UsageError(std::string("--http ") + e.what());
    }
  }
  for (const std::string& ep : options.endpoints) {
    if (ep.rfind("giop:", 0) != 0) {
      throw UsageError("--endpoint " + ep + ": not an omniORB endpoint (giop:tcp:HOST:PORT, ...)");
    }
    if (ep.rfind("giop:ssl:", 0) == 0 && !tls) {
      throw UsageError("--endpoint " + ep + ": giop:ssl needs --tls-cert, --tls-key and --tls-ca");
    }
  }
  return options;
}

}  // namespace ZV_Server
