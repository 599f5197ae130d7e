// ZV_Server::run_server: the stand-alone transaction service.
#ifndef ZV_SERVER_SERVER_H
#define ZV_SERVER_SERVER_H

#include "server/ServerOptions.h"

namespace ZV_Server {

// Exit statuses of the daemon.
constexpr int EXIT_OK = 0;
constexpr int EXIT_STARTUP_FAILURE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

// Starts one application ORB with the transaction service plug-in, publishes
// the factory (corbaloc key "TransactionFactory", optional IOR file and
// naming service), prints the ready lines on stdout and serves until SIGINT
// or SIGTERM, then shuts down gracefully. SIGINT and SIGTERM must be blocked
// in every thread before the call (main does it first thing). Returns the
// exit status; a second signal during shut-down ends the process with 130.
int run_server(const ServerOptions& options, const char* program);

}  // namespace ZV_Server

#endif
