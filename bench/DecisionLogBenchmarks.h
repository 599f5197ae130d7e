// The benchmark of the file decision log (log/FileDecisionLog.h): forced
// records per second with 1, 8 and 32 threads forcing at once, against the
// same records written with one fdatasync each, in the same run and on the
// same file system. No service process; the log's folder is a temporary
// directory (TMPDIR, else /tmp), whose file system the note names.
#ifndef ZV_BENCH_DECISION_LOG_BENCHMARKS_H
#define ZV_BENCH_DECISION_LOG_BENCHMARKS_H

#include "bench/BenchContext.h"

namespace ZV_BenchDriver {

// One row per thread count: forced records/s of the log (each op forces a
// decision and appends its end record) against records/s of the baseline
// (each op writes the same decision frame to one shared O_APPEND file and
// calls fdatasync), alternating rounds of options.seconds; the note gives
// the log's fdatasyncs per forced record, counted through its file
// operations. Main thread (plus the measuring threads, joined before it
// returns).
void bench_decision_log(Context& ctx);

}  // namespace ZV_BenchDriver

#endif
