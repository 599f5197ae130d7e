// The round trips and GIOP messages of an operation between the driver and
// a service, counted by the driver's ORB while the operation runs.
//
// Both counts use process-wide state of omniORB (request interceptors, the
// trace level and log function): call them from one thread at a time, while
// no other thread of the driver makes or receives requests (those would be
// counted too).
#ifndef ZV_BENCH_ROUND_TRIP_COUNTER_H
#define ZV_BENCH_ROUND_TRIP_COUNTER_H

#include <string>
#include <utility>

#include "bench/Timing.h"

namespace ZV_BenchDriver {

// The round trips of one operation between the two processes.
struct Shape {
  unsigned long to_service = 0;   // requests the driver sends
  unsigned long to_client = 0;    // requests the service sends to the driver
  unsigned long total() const { return to_service + to_client; }
  bool operator==(const Shape&) const = default;
};

// "N (S to the service + C back)".
std::string shape_text(const Shape& s);

// The round trips `op` makes, counted by request interceptors of the
// driver's ORB (which must exist) over `n` runs. Throws std::runtime_error
// when the counts do not divide evenly by `n` (the runs differ); an
// exception of `op` passes through, leaving the interceptors installed.
Shape count_round_trips(int n, const Op& op);

// The GIOP messages (sent, received) of `n` runs of `op`, counted from
// omniORB's trace at level 25; with `echo` the trace also goes to standard
// error. Restores the trace level and omniORB's default log function
// afterwards, on an exception of `op` too.
std::pair<unsigned long, unsigned long> count_messages(int n, const Op& op, bool echo);

}  // namespace ZV_BenchDriver

#endif
