// ots-vesk-server: the stand-alone transaction service.
#include <signal.h>

#include <cstdio>

#include "platform/base/StopSignals.h"
#include "platform/orb/Shlib.h"
#include "server/Server.h"
#include "server/ServerOptions.h"

#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread (omniORB's too) inherits
  // the mask and only the server's watcher receives these signals.
  ZV_StopSignals::block();

  ZV_Server::ServerOptions options;
  try {
    options = ZV_Server::parse_server_options(argc, argv);
  } catch (const ZV_Server::UsageError& e) {
    std::fprintf(stderr, "ots-vesk-server: %s (see --help)\n", e.what());
    return ZV_Server::EXIT_USAGE;
  }
  if (options.help) {
    std::fputs(options.help_text.c_str(), stdout);
    return ZV_Server::EXIT_OK;
  }
  if (options.version) {
    std::printf("ots-vesk-server %s\n", ZV_VERSION);
    for (const std::string& line : ZV_CORBA::declared_libraries()) std::printf("  %s\n", line.c_str());
    return ZV_Server::EXIT_OK;
  }
  return ZV_Server::run_server(options, argv[0]);
}
