#include "bench/RecoveryBenchmarks.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ChildResults.h"
#include "bench/LogFolder.h"
#include "bench/RunWatcher.h"
#include "bench/TwoPhaseDaemon.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

namespace {

// The target: every decision resolved within 2 s per 1 000 of the ready line.
constexpr double kSecondsPerThousand = 2.0;

struct RoundResult {
  double fill = 0;      // seconds to leave the decisions in doubt
  double start = 0;     // restart: process start to ready line
  double commits = 0;   // ready line to the last participant's first commit
  double ends = 0;      // ready line to the last end record on disk (seen)
  double recovery = 0;  // the later of the two
  double live = 0;      // the baseline: as many transactions committed live
  long repeated = 0;    // commits a participant took beyond its first
  long unexpected = 0;  // rollbacks or one-phase commits of the participants
  long error_lines = 0; // lines the restarted daemon wrote on standard error
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

long lines_in(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The last line of the file at `path` ("" when it has none).
std::string last_line(const std::string& path) {
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  return last;
}

// ots-vesk-bench-recovery, the round's client and participants: its
// answer to `command`, a "result" line. Throws std::runtime_error on any
// other answer or none within `limit`.
std::string ask(ZV_Test::ChildProcess& client, const std::string& command,
                std::chrono::milliseconds limit) {
  std::optional<std::string> line;
  if (client.write_line(command)) line = client.read_line(limit);
  if (!line || line->rfind("result ", 0) != 0) {
    throw std::runtime_error("ots-vesk-bench-recovery, " + command.substr(0, command.find(' ')) +
                             ": " + (line ? *line : std::string("no answer")));
  }
  return *line;
}

long field(const std::string& line, const char* key) {
  return static_cast<long>(result_field(line, key));
}

RoundResult crash_and_restart(const BenchOptions& o, long n, int threads,
                              const ZV_Test::TempDir& tmp);

// One crash and restart with `n` decisions in doubt, and the baseline. A
// failure names what the daemons last wrote on their standard error (the
// folder goes with the round).
RoundResult one_round(const BenchOptions& o, long n, int threads) {
  ZV_Test::TempDir tmp;
  try {
    return crash_and_restart(o, n, threads, tmp);
  } catch (const std::exception& e) {
    std::string what = e.what();
    for (const char* name : {"first.err", "second.err", "client.err"}) {
      const std::string last = last_line(tmp.file(name));
      if (!last.empty()) what += std::string("; ") + name + ": " + last;
    }
    throw std::runtime_error(what);
  }
}

RoundResult crash_and_restart(const BenchOptions& o, long n, int threads,
                              const ZV_Test::TempDir& tmp) {
  RoundResult r;
  const std::string log = tmp.file("decisions");
  const int port = ZV_Test::free_loopback_port();
  std::vector<std::string> args{"--transactions", std::to_string(n), "--threads",
                                std::to_string(threads)};
  args.insert(args.end(), o.orb_args.begin(), o.orb_args.end());
  ZV_Test::ChildProcess client(sibling_program(o, "ots-vesk-bench-recovery"), args,
                               tmp.file("client.err"));
  remember_child(client.pid());
  struct Forget {
    pid_t pid;
    ~Forget() { forget_child(pid); }
  } forget{client.pid()};
  const std::optional<std::string> hello = client.read_line(std::chrono::seconds(30));
  if (hello != "ready") {
    throw std::runtime_error("ots-vesk-bench-recovery did not start" + (hello ? ": " + *hello : ""));
  }
  // Each batch of the client's threads: 0.75 s of re-sends per transaction
  // when refused, far less when not.
  const auto limit = std::chrono::seconds(60 + 2 * n / threads);

  {
    TwoPhaseDaemon first(o, log, port, tmp.file("first.err"));
    // The baseline first: after the crash the client holds connections to
    // the dead process on the same port, which a call would find closed.
    r.live = result_field(ask(client, "live " + first.factory_ior(), limit), "seconds");
    const std::string doubt = ask(client, "doubt " + first.factory_ior(), limit);
    r.fill = result_field(doubt, "seconds");
    if (field(doubt, "in_doubt") != n || field(doubt, "prepared") != 2 * n) {
      throw std::runtime_error("recovery: " + std::to_string(field(doubt, "in_doubt")) + " of " +
                               std::to_string(n) + " transactions left in doubt");
    }
    first.crash();
  }
  const long undone = undone_in_log(o, log, tmp.file("list-before.err"));
  if (undone != n) {
    throw std::runtime_error("recovery: the log holds " + std::to_string(undone) +
                             " decisions without an end record, not " + std::to_string(n));
  }
  // The crashed run's segments: once every one is gone, every decision in
  // them has its end record on disk (the log removes a segment only then).
  const std::vector<std::uint64_t> old_segments = segment_numbers(log);
  if (old_segments.empty()) throw std::runtime_error("recovery: no segment in " + log);
  const std::uint64_t last_old = old_segments.back();

  ask(client, "answer", limit);
  TwoPhaseDaemon second(o, log, port, tmp.file("second.err"));
  const Clock::time_point ready = second.ready_at();
  r.start = seconds_between(second.started_at(), ready);
  const Clock::time_point give_up =
      ready + std::chrono::seconds(30) + std::chrono::milliseconds(20 * n);
  std::optional<Clock::time_point> ends_at;
  std::string count;
  for (;;) {
    if (!ends_at) {
      const std::vector<std::uint64_t> segments = segment_numbers(log);
      if (!segments.empty() && segments.front() > last_old) ends_at = Clock::now();
    }
    count = ask(client, "count", limit);
    if (ends_at && field(count, "reached") == 2 * n) break;
    if (Clock::now() > give_up) {
      throw std::runtime_error(
          "recovery: " + std::to_string(field(count, "reached")) + " of " +
          std::to_string(2 * n) + " participants committed, end records " +
          (ends_at ? "on disk" : "not all on disk") +
          fmt(" after %.0f s", seconds_between(ready, Clock::now())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Clock::time_point last_commit(Clock::duration(field(count, "last")));
  // Commits made before the ready line count as made at it.
  r.commits = std::max(0.0, seconds_between(ready, last_commit));
  r.ends = seconds_between(ready, *ends_at);
  r.recovery = std::max(r.commits, r.ends);

  second.stop();
  const long left = undone_in_log(o, log, tmp.file("list-after.err"));
  if (left != 0) {
    throw std::runtime_error("recovery: " + std::to_string(left) +
                             " decisions still without an end record after the restart");
  }
  count = ask(client, "count", limit);
  r.repeated = field(count, "repeated");
  r.unexpected = field(count, "unexpected");
  r.error_lines = lines_in(tmp.file("second.err"));
  client.close_stdin();
  if (client.wait(std::chrono::seconds(30)) != 0) {
    throw std::runtime_error("ots-vesk-bench-recovery did not end well");
  }
  return r;
}

// The client threads: as asked, at most one per transaction, and few enough
// that their connections (one each) fit the driver's open-file limit.
int client_threads(const BenchOptions& o) {
  long threads = std::min<long>(o.recovery_threads, o.recovery);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    threads = std::min<long>(threads, static_cast<long>(files.rlim_cur) / 2 - 128);
  }
  return static_cast<int>(std::max(1L, threads));
}

}  // namespace

void bench_recovery(Context& ctx) {
  const BenchOptions& o = ctx.options;
  const long n = o.recovery;
  const int threads = client_threads(o);
  const int rounds = o.quick ? 1 : o.throughput_rounds;
  ctx.report.section(
      "recovery: " + std::to_string(n) + " decisions to commit (2 resources each) left in doubt "
      "by ots-vesk-server --two-phase, SIGKILL, restart on the same log and port; " +
      std::to_string(threads) + " client threads in ots-vesk-bench-recovery, which hosts the "
      "resources");
  std::vector<RoundResult> results;
  for (int i = 0; i < rounds; ++i) results.push_back(one_round(o, n, threads));

  double recovery = 0, live = 0, slowest = 0, commits = 0, ends = 0, start = 0, fill = 0;
  double lo = 0, hi = 0;
  long repeated = 0, unexpected = 0, error_lines = 0;
  for (const RoundResult& r : results) {
    recovery += r.recovery;
    live += r.live;
    commits += r.commits;
    ends += r.ends;
    start += r.start;
    fill += r.fill;
    slowest = std::max(slowest, r.recovery);
    const double ratio = r.recovery / r.live;
    lo = &r == &results.front() ? ratio : std::min(lo, ratio);
    hi = &r == &results.front() ? ratio : std::max(hi, ratio);
    repeated += r.repeated;
    unexpected += r.unexpected;
    error_lines += r.error_lines;
  }
  const double k = static_cast<double>(results.size());
  const double limit = kSecondsPerThousand * static_cast<double>(n) / 1000.0;
  Row row;
  row.name = "recovery, " + std::to_string(n) + " in doubt" + (o.quick ? " (--quick)" : "");
  row.value = fmt("%.3f s", recovery / k);
  row.baseline = fmt("%.3f s live", live / k);
  row.ratio = recovery / live;
  row.spread = spread_text(lo, hi);
  row.target = fmt("<= %.2f s", limit) + (n == 1000 ? "" : " (2 s per 1 000)");
  row.met = slowest <= limit;
  row.target_on_value = true;
  row.note = "ready line to every commit taken " + fmt("(%.3f s)", commits / k) +
             " and every end record on disk " + fmt("(%.3f s)", ends / k) +
             fmt("; slowest %.3f s; ", slowest) +
             fmt("%.0f commits/s; ", 2.0 * static_cast<double>(n) * k / recovery) +
             std::to_string(repeated) + " repeated commits, " + std::to_string(unexpected) +
             " unexpected calls; " + fmt("ready %.3f s after start; ", start / k) +
             fmt("in doubt after %.2f s of refused commits; ", fill / k) +
             "baseline: as many 2-resource transactions committed live by the same daemon "
             "(its run before the crash) from the same client threads" +
             (error_lines ? "; the restarted daemon logged " + std::to_string(error_lines) +
                                " error lines"
                          : std::string());
  ctx.report.add(row);
}

}  // namespace ZV_BenchDriver
