// The benchmarks of transactions in the driver's own process: the
// transaction service of the driver's ORB (the plug-in is linked in), its
// participants servants of the same ORB, every call colocated; and the
// same shape of transaction in Narayana JTA (NarayanaPeer.h), in turns.
// Each adds its rows to ctx.report and throws on what did not work; main
// thread only.
#ifndef ZV_BENCH_IN_PROCESS_BENCHMARKS_H
#define ZV_BENCH_IN_PROCESS_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// In-process transactions/s on each --threads count: on 1 thread against
// as many colocated plain calls as the transaction makes, on more threads
// against the 1-thread rate measured in turns with them.
void bench_inprocess(Context& ctx);

// In-process transactions/s against Narayana JTA's of the same shape, in
// alternating rounds, on each --threads count. Skipped (with a row that
// says why) in --quick mode and when java, mvn or the artifacts are not
// there.
void bench_inprocess_narayana(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
