/*
 * Measures how long a killed transfer service needs after its restart to finish the branches it
 * left prepared. A first child is stalled with every transfer decided but not committed, then
 * killed, and what it left is checked in both databases and in the decision log. A second child
 * then starts on the same databases, log, node and endpoint, and the databases are polled until
 * nothing is prepared. A wrong crash state throws, while a recovery that is too slow is still
 * reported as a row.
 */
#include "bench/TransferRecovery.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/ChildResults.h"
#include "bench/LogFolder.h"
#include "bench/RoundPeer.h"
#include "bench/Timing.h"
#include "bench/TransferDatabases.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

namespace {

const char kPausePoint[] = "branch_before_commit";

// The reaches of the pause point so far: the lines of its file.
long reaches(const std::string& file) {
  // Only finished lines count: a file with two full lines and a third still without its newline
  // gives 2.
  const std::string text = ZV_Test::read_file(file);
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TransferRecoveryCheck bench_transfer_recovery(Context& ctx, long in_doubt,
                                              std::chrono::seconds give_up) {
  const BenchOptions& o = ctx.options;
  TransferRecoveryCheck check;
  check.in_doubt = in_doubt;
  // With 100 in doubt this asks for 100 prepared transactions and 124 connections; the service's
  // pool takes at most 108 of those on each database, which leaves 16 for other sessions.
  TransferDatabases db(static_cast<int>(in_doubt), static_cast<int>(in_doubt) + 24);
  ZV_Test::TempDir tmp;
  const std::string program = sibling_program(o, "ots-vesk-bench-transfer");
  // Both lives use this one list. The port is picked once and the node name carries the driver's
  // pid, not the child's, so neither changes over the restart.
  std::vector<std::string> args{"--db0", db.conninfo(0), "--db1", db.conninfo(1),
                                "--log", tmp.file("decisions"), "--node",
                                "bench-xfer-rec-" + std::to_string(::getpid()), "--endpoint",
                                "giop:tcp:127.0.0.1:" + std::to_string(ZV_Test::free_loopback_port()),
                                "--pool", std::to_string(in_doubt + 8)};
  args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());

  // The first life: every transfer stopped in its second phase.
  std::vector<std::string> paused = args;
  // The pause options go into a copy, so that the second life, started from args, runs its commits
  // through.
  paused.push_back("--pause-every");
  paused.push_back(std::string(kPausePoint) + ":" + tmp.path());
  const std::string reached = tmp.file(std::string(kPausePoint) + ".reached");
  Clock::time_point start = Clock::now();
  {
    RoundPeer first(program, paused, tmp.file("first.err"));
    first.ask("stall " + std::to_string(in_doubt), std::chrono::seconds(30));
    // The commits of a transfer's two branches go out at once, so each
    // transfer stops twice. Each stays paused two minutes at most: well
    // before, all are there.
    const long expected = 2 * in_doubt;
    // The 90 s end before the two minutes of the pause do, so no early transfer resumes and
    // commits while the last ones are still awaited.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(90);
    while (reaches(reached) < expected && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counted once more, because the last reaches may have come between the loop's final count and
    // its deadline.
    const long got = reaches(reached);
    if (got < expected) {
      throw std::runtime_error("only " + std::to_string(got) + " of " + std::to_string(expected) +
                               " branch commits reached the pause point within 90 s");
    }
    first.crash();
  }
  const double stalling = seconds_since(start);
  // The count must match exactly on both sides. A lower one would mean that a branch was already
  // ended or never prepared, and the time measured below would cover less work than the row's name
  // says.
  const long before[2] = {db.prepared_left(0), db.prepared_left(1)};
  if (before[0] != in_doubt || before[1] != in_doubt) {
    throw std::runtime_error("after the crash " + std::to_string(before[0]) + " and " +
                             std::to_string(before[1]) + " branches are prepared, not " +
                             std::to_string(in_doubt) + " on each database");
  }
  // Each of them a decision to commit without its end record.
  const long undone = undone_in_log(o, tmp.file("decisions"), tmp.file("log.err"));
  if (undone != in_doubt) {
    throw std::runtime_error("after the crash ots-vesk-log lists " + std::to_string(undone) +
                             " decisions without an end record, not " + std::to_string(in_doubt));
  }
  // Set only once the databases and the log both show the intended crash state; until here each
  // mismatch throws.
  check.ran = true;

  // The crashed run's segment files: the log removes them once every
  // decision in them has its end record on disk.
  const std::vector<std::uint64_t> crashed = segment_numbers(tmp.file("decisions"));
  // The numbers are used as an ascending list, back() being the newest segment. The 0 for an empty
  // list is not compared with anything, as the second wait below is skipped then.
  const std::uint64_t last_crashed = crashed.empty() ? 0 : crashed.back();

  // The restart: the time until neither database lists a prepared branch.
  start = Clock::now();
  // The clock starts before the process does, so its start-up is part of the recovery time as well
  // as of the ready time.
  RoundPeer second(program, args, tmp.file("second.err"));
  const double ready = seconds_since(start);
  const Clock::time_point until = start + give_up;
  bool done = false;
  // Both counts must be zero in the same pass. When time runs out, check.prepared keeps the last
  // counts seen, which the note then prints. The 20 ms sleep bounds how finely the value can be
  // read.
  while (Clock::now() < until) {
    check.prepared[0] = db.prepared_left(0);
    check.prepared[1] = db.prepared_left(1);
    if (check.prepared[0] == 0 && check.prepared[1] == 0) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double took = seconds_since(start);
  // Then until the coordinator has ended every decision (its end records
  // on disk), within the same limit.
  bool ended = false;
  // Runs only after the databases are clear and shares their deadline, so a slow first wait leaves
  // less time here. If the crash left segments 3 to 5, the wait ends when the folder's lowest
  // number is 6 or more, or when it has no segment at all.
  while (done && !crashed.empty() && Clock::now() < until) {
    const std::vector<std::uint64_t> now = segment_numbers(tmp.file("decisions"));
    if (now.empty() || now.front() > last_crashed) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double ended_after = seconds_since(start);
  const bool stopped = second.quit();
  // The log is listed only after a good stop, when the process no longer writes to it; otherwise
  // -1 marks the count as unknown.
  check.undone_after = stopped ? undone_in_log(o, tmp.file("decisions"), tmp.file("log.err")) : -1;
  // Read after the second process was asked to stop, and handed to the caller to judge rather than
  // checked here.
  check.moved[0] = db.balance(0);
  check.moved[1] = db.balance(1);

  Row row;
  row.name = "transfer recovery, " + std::to_string(in_doubt) + " in doubt";
  // The row has no ratio and no target: both value and baseline are plain text, and giving up
  // shows in the value.
  row.value = done ? fmt("%.2f s", took) : "gave up";
  row.baseline = "Narayana 140 s / 22.6 s";
  row.note = "from the restart of the service (the plug-in in two-phase mode, both pools in "
             "two-phase mode, one process) until pg_prepared_xacts is empty on both clusters; " +
             std::to_string(in_doubt) + " transfers stopped after the decision, before COMMIT "
             "PREPARED, then SIGKILL (" + fmt("%.1f s to get there", stalling) + ", " +
             std::to_string(before[0]) + " + " + std::to_string(before[1]) +
             " branches prepared, as many decisions without an end record); ready " +
             fmt("%.2f s after the start", ready) + "; every end record on disk " +
             (ended ? fmt("%.2f s after the start", ended_after) : std::string("not seen")) +
             "; decisions left without an end record after "
             "its graceful stop: " + (stopped ? std::to_string(check.undone_after) : "(it did not stop well)") +
             (done ? std::string()
                   : "; still prepared after " + std::to_string(give_up.count()) + " s: " +
                         std::to_string(check.prepared[0]) + " + " +
                         std::to_string(check.prepared[1])) +
             "; reference, not measured here: Narayana JTA 7.3.4 on this machine took 140 s "
             "with its defaults and 22.6 s tuned";
  ctx.report.add(row);
  return check;
}

}  // namespace ZV_BenchDriver
