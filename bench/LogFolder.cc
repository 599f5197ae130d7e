/*
 * Looks at a decision log's folder from outside the process that writes it. One function reads the
 * segment numbers straight from the file names; the other runs the ots-vesk-log program on the
 * folder and takes the count from its last line. They differ on failure: an unreadable folder
 * gives an empty or partial list, while a failed tool run throws.
 */
#include "bench/LogFolder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "bench/ChildResults.h"
#include "bench/RunWatcher.h"
#include "tests/support/ChildProcess.h"

namespace ZV_BenchDriver {

std::vector<std::uint64_t> segment_numbers(const std::string& dir) {
  static const std::string prefix = "segment-", suffix = ".log";
  std::vector<std::uint64_t> numbers;
  std::error_code ec;
  // The daemon may remove a file while this reads the folder: an entry
  // that is gone is simply not listed, an error ends the listing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test demands at least one character between prefix and suffix, and keeps the
    // subtraction below from wrapping on short names. "segment-000012.log" leaves "000012", which
    // becomes 12; "segment-.log" is skipped.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    numbers.push_back(std::stoull(digits));
  }
  // A directory is read in no particular order, so the numbers are put in ascending order here.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

long undone_in_log(const BenchOptions& o, const std::string& dir, const std::string& stderr_path) {
  ZV_Test::ChildProcess tool(sibling_program(o, "ots-vesk-log"), {"list", dir}, stderr_path);
  remember_child(tool.pid());
  // The last line counts them: "N transactions without an end record".
  std::string last;
  while (const std::optional<std::string> line = tool.read_line(std::chrono::seconds(30))) {
    last = *line;
  }
  const std::optional<int> status = tool.wait(std::chrono::seconds(30));
  tool.kill();
  forget_child(tool.pid());
  const std::string::size_type space = last.find(' ');
  // An empty status, from a tool that did not end in time, also compares unequal to 0. The last
  // test requires that only digits precede the first space: in "12 transactions without an end
  // record" both positions are 2, and 12 is returned.
  if (status != 0 || space == std::string::npos || space == 0 ||
      last.find(" without an end record") == std::string::npos ||
      last.find_first_not_of("0123456789") != space) {
    throw std::runtime_error("ots-vesk-log list " + dir + " failed (its errors: " + stderr_path +
                             ")" + (last.empty() ? std::string() : ": " + last));
  }
  return std::stol(last.substr(0, space));
}

}  // namespace ZV_BenchDriver
