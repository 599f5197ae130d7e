// The driver's view of a decision log folder that a daemon of its own
// writes: which segment files it holds (a plain listing, cheap enough to
// poll while the daemon runs, and never in its way), and what the
// operator's tool, ots-vesk-log, lists in it once no daemon owns it.
#ifndef ZV_BENCH_LOG_FOLDER_H
#define ZV_BENCH_LOG_FOLDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"

namespace ZV_BenchDriver {

// The numbers of the segment files (segment-NNNNNN.log) in `dir`, lowest
// first; empty when there are none or the folder cannot be read. Any
// thread.
std::vector<std::uint64_t> segment_numbers(const std::string& dir);

// How many transactions `ots-vesk-log list dir` (the tool beside
// o.service_program) finds without an end record; its standard error goes
// to `stderr_path`. Throws std::runtime_error when the tool fails or says
// something else (it refuses while a daemon owns the folder). Main thread.
long undone_in_log(const BenchOptions& o, const std::string& dir, const std::string& stderr_path);

}  // namespace ZV_BenchDriver

#endif
