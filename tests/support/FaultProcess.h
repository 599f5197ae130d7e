// ZV_Test::FaultProcess: fault_participant or fault_superior
// (tests/programs) run by a test: its output read line by line, its
// commands written to a pipe that it takes as its standard input
// (--input-fd). The process is killed, if still running, with the object.
#ifndef ZV_TESTS_SUPPORT_FAULT_PROCESS_H
#define ZV_TESTS_SUPPORT_FAULT_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace ZV_Test {

class FaultProcess {
 public:
  // Starts the test program `name` with `args`; its standard error goes to
  // `dir`/NAME.stderr. Throws std::runtime_error when no pipe can be made.
  FaultProcess(const std::string& name, std::vector<std::string> args, const TempDir& dir);
  ~FaultProcess();
  FaultProcess(const FaultProcess&) = delete;
  FaultProcess& operator=(const FaultProcess&) = delete;

  ChildProcess& process() { return *m_process; }

  // The rest of the next line that begins with `prefix`; the calls printed
  // on the way ("call: ...", that line too) are kept for calls(). Throws
  // std::runtime_error, with the program's standard error, when no such
  // line comes within 20 s.
  std::string expect(const std::string& prefix);

  // Writes `command` and a newline to its input (fails the test when it
  // cannot).
  void send(const std::string& command);

  // Ends its input (it then shuts down).
  void close_input();

  // Ends its input and returns every call it printed, once its output has
  // ended (it exited or was killed).
  std::vector<std::string> calls();

 private:
  std::string m_stderr;
  std::unique_ptr<ChildProcess> m_process;
  int m_input = -1;
  std::vector<std::string> m_calls;
};

}  // namespace ZV_Test

#endif
