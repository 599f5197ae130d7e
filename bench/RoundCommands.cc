/*
 * Reads lines from standard input and answers rounds itself through run_threads, passing other
 * words to the caller's handler. Exceptions from a round become an error line, so the process
 * survives for the next command.
 */
#include "bench/RoundCommands.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>

#include "bench/ThreadRunner.h"

namespace ZV_BenchDriver {

void serve_rounds(const ThreadOp& op, const std::function<bool(const std::string&)>& other) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "run") {
      int threads = 0;
      double seconds = 0;
      in >> threads >> seconds;
      // A missing or unreadable number ends up as 0, so "run 4" is refused here; the negated
      // comparison also refuses NaN.
      if (threads <= 0 || !(seconds > 0)) {
        std::printf("error run needs THREADS SECONDS\n");
      } else {
        try {
          double elapsed = 0;
          const long n = run_threads(threads, seconds, 0, op, elapsed);
          std::printf("result threads=%d tx=%ld seconds=%.3f tx_per_s=%.1f\n", threads, n, elapsed,
                      static_cast<double>(n) / elapsed);
        } catch (const std::exception& e) {
          std::printf("error %s\n", e.what());
        }
      }
    } else if (!other || !other(line)) {
      std::printf("error unknown command: %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
}

}  // namespace ZV_BenchDriver
