/*
 * Finds programs that lie beside the service program and reads numbers from key=value result
 * lines.
 */
#include "bench/ChildResults.h"

#include <stdexcept>

namespace ZV_BenchDriver {

std::string sibling_program(const BenchOptions& o, const std::string& name) {
  const std::string::size_type slash = o.service_program.rfind('/');
  // "out/svc" gives "out"; a path without a slash gives the current directory.
  const std::string dir = slash == std::string::npos ? "." : o.service_program.substr(0, slash);
  return dir + "/" + name;
}

double result_field(const std::string& line, const std::string& key) {
  // " key=" or the line's start: "rate=" must not match "baseline_rate=".
  const std::string wanted = key + "=";
  std::string::size_type at = 0;
  while ((at = line.find(wanted, at)) != std::string::npos) {
    // For "rate" in "baseline_rate=5 rate=7", the first match follows an underscore and is passed
    // over; the second gives 7.
    if (at == 0 || line[at - 1] == ' ') return std::stod(line.substr(at + wanted.size()));
    at += wanted.size();
  }
  throw std::runtime_error("no " + key + " in: " + line);
}

}  // namespace ZV_BenchDriver
