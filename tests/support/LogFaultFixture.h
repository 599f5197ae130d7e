// ZV_Test::LogFaultFixture: the real daemon in two-phase mode on a decision
// log that a test damages, or puts on a disk that fails, with the
// participants of its transactions in the test's process; and the programs
// an operator runs on that log.
//
// Not thread-safe: a test uses it from its main thread.
#ifndef ZV_TESTS_SUPPORT_LOG_FAULT_FIXTURE_H
#define ZV_TESTS_SUPPORT_LOG_FAULT_FIXTURE_H

#include <CosTransactions.hh>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/NodeName.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace ZV_Test {

class LogFaultFixture : public ServiceFixture {
 protected:
  using Calls = std::vector<std::string>;

  // Picks the test's fixed port: every start of the daemon in one test
  // listens on it, so that references kept from an earlier run (recovery
  // coordinators) reach the next one.
  LogFaultFixture();

  // The daemon's arguments for two-phase commit on the log folder `log`,
  // as node `node`.
  std::vector<std::string> args(const std::string& log) const;
  // The node name of the daemons it starts (held machine-wide: a name of
  // this test's own).
  std::string node = unique_node_name("node-a");
  // Starts the daemon on `log` and waits until it is ready.
  void start(const std::string& log) { start_service(args(log)); }

  // One transaction with the two resources NAME.a and NAME.b of this
  // process.
  struct Transaction {
    std::string name;
    std::string key;  // its key in the log, in hex as ots-vesk-log prints it
    CosTransactions::Resource_var a, b;
    TestResource* a_servant = nullptr;
    TestResource* b_servant = nullptr;
    CosTransactions::RecoveryCoordinator_var rc;  // what a's registration returned
    std::string outcome;                          // of commit(true), as outcome() puts it
  };
  // Makes the transaction, registers a and b (b votes `b_vote`) and commits
  // it, reporting heuristics.
  Transaction commit_two(const std::string& name,
                         CosTransactions::Vote b_vote = CosTransactions::VoteCommit);
  // A transaction with the one resource NAME.one, committed; the outcome.
  std::string commit_one(const std::string& name);
  // The calls of the participants of `name` ("NAME.a.prepare", ...), sorted.
  Calls calls_of(const std::string& name);
  // How many times `call` ("NAME.a.commit") was made.
  long count(const std::string& call);
  // a's replay_completion, as a participant in doubt asks: the status's
  // name ("StatusCommitted") or what outcome() makes of an exception.
  std::string replay(Transaction& t);

  // The transactions without an end record that the running daemon found
  // at start (event 220); -1 when it did not say.
  long found_at_start();

  // A program run to its end: its exit status (nothing when it did not end
  // within 30 s), standard output and standard error, by lines.
  struct Run {
    std::optional<int> status;
    std::vector<std::string> out, err;
  };
  // The daemon on `log`, expected to refuse to start, on a port of its
  // own: run without -v and without an event log, so that its standard
  // error holds only what it says about the refusal.
  Run start_refused(const std::string& log);
  // ots-vesk-log ARGS.
  Run tool(const std::vector<std::string>& args);
  // Runs `program` with `args` until it ends.
  Run run(const std::string& program, const std::vector<std::string>& args);

  TempDir dir;
  const std::string log_dir;
  const int port;
};

// The lines of file `path` ("" when it cannot be read: none).
std::vector<std::string> lines_of(const std::string& path);

}  // namespace ZV_Test

#endif
