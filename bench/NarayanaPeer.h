// A Java peer: a program of bench/java (Narayana JTA with its shipped
// configuration, its object store in a temporary directory: NarayanaPeer
// for the in-process rows, TransferPeer for the transfer rows), built with
// Maven and run in one JVM that takes one command per round on its
// standard input, so that it stays warm between the rounds that alternate
// with the driver's own.
#ifndef ZV_BENCH_NARAYANA_PEER_H
#define ZV_BENCH_NARAYANA_PEER_H

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace ZV_BenchDriver {

class NarayanaPeer {
 public:
  // Builds the Maven project o.java_dir (offline first, then with the
  // network for the first download; at most a few minutes) and starts the
  // JVM, waiting until it has made its first transaction. Returns null and
  // sets `why_not` when java, mvn or the artifacts are not there or the
  // program did not start. Main thread; the caller owns the result.
  // `main_class` is the program of the project to run (by default the
  // in-process row's); it gets the run's time limit and then `args`.
  static std::unique_ptr<NarayanaPeer> start(const BenchOptions& o, std::string& why_not,
                                             const std::string& main_class = "zv.bench.NarayanaPeer",
                                             const std::vector<std::string>& args = {});

  // Asks the JVM to quit, then kills it by its pid if it has not within a
  // few seconds.
  ~NarayanaPeer();

  NarayanaPeer(const NarayanaPeer&) = delete;
  NarayanaPeer& operator=(const NarayanaPeer&) = delete;

  // Runs transactions on `threads` Java threads for `seconds` and returns
  // their rate in tx/s. Throws std::runtime_error when the JVM fails or
  // does not answer within `seconds` + 30 s. Main thread.
  double run(int threads, double seconds);

  // The Narayana version the project builds against, as its pom names it.
  const std::string& version() const { return m_version; }
  // What the program said after "ready " on its first line ("" if nothing):
  // how it is set up, for the rows' notes.
  const std::string& setup() const { return m_setup; }

 private:
  NarayanaPeer() = default;

  ZV_Test::TempDir m_dir;  // the JVM's standard error and Maven's log
  std::unique_ptr<ZV_Test::ChildProcess> m_process;
  std::string m_version;
  std::string m_setup;
};

}  // namespace ZV_BenchDriver

#endif
