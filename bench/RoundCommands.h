// The command loop of a benchmark's helper process that runs rounds the
// driver asks for, one at a time, so that the process stays warm between
// the rounds that alternate with other sides (the Java peers speak the
// same lines: NarayanaPeer.h; the driver's side is RoundPeer.h).
#ifndef ZV_BENCH_ROUND_COMMANDS_H
#define ZV_BENCH_ROUND_COMMANDS_H

#include <functional>
#include <string>

#include "bench/Timing.h"

namespace ZV_BenchDriver {

// Reads commands on standard input, one a line, until "quit" or the end
// of the input:
//   run THREADS SECONDS  runs `op` on THREADS threads for SECONDS
//                        (ThreadRunner.h) and prints
//                        "result threads=T tx=N seconds=E tx_per_s=R";
//   anything else        goes to `other` (when set), which prints its own
//                        answer and returns whether it knew the command.
// A round that fails, or a command nobody knows, prints "error TEXT" and
// the loop goes on. Each answer is one line, flushed. Main thread.
void serve_rounds(const ThreadOp& op, const std::function<bool(const std::string&)>& other = {});

}  // namespace ZV_BenchDriver

#endif
