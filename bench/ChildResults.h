// The driver's side of its helper programs (ots-vesk-bench-current,
// ots-vesk-bench-2pc): where they are, and the fields of the "result"
// lines they print.
#ifndef ZV_BENCH_CHILD_RESULTS_H
#define ZV_BENCH_CHILD_RESULTS_H

#include <string>

#include "bench/BenchOptions.h"

namespace ZV_BenchDriver {

// The program `name` in the folder of o.service_program (all of the
// benchmark's programs are built there).
std::string sibling_program(const BenchOptions& o, const std::string& name);

// The number after "key=" in `line`. Throws std::runtime_error naming the
// line when it has no such field.
double result_field(const std::string& line, const std::string& key);

}  // namespace ZV_BenchDriver

#endif
