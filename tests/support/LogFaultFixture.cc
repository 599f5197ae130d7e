/*
 * Runs the daemon and ots-vesk-log as child processes on a log folder, and drives transactions
 * against the running daemon from the test. commit_two keeps what later steps need: the key that
 * names the transaction in the log, and the recovery coordinator that replay asks, also after a
 * restart on the same port. calls_of and count read what the participants recorded, while run
 * collects a program's output and exit status.
 */
#include "tests/support/LogFaultFixture.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/ServerProcess.h"

namespace ZV_Test {

namespace {

constexpr int kDecisionLogOpened = 220;

// For formatID 0x5a56454b, bqual_length 0 and tid "tx-1" the result is 5a56454b 00000000 74782d31,
// written without the spaces.
std::string hex_of_key(const CosTransactions::otid_t& otid) {
  // The log's key of a transaction: formatID and bqual_length as 4-byte
  // big-endian numbers, then the tid (plugin/DecisionLogRecorder.h).
  std::string bytes;
  for (CORBA::ULong v : {static_cast<CORBA::ULong>(otid.formatID),
                         static_cast<CORBA::ULong>(otid.bqual_length)}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  for (CORBA::ULong i = 0; i < otid.tid.length(); ++i) bytes.push_back(static_cast<char>(otid.tid[i]));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(digits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    hex.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
  }
  return hex;
}

}  // namespace

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LogFaultFixture::LogFaultFixture() : log_dir(dir.file("decisions")), port(free_port()) {}

// The endpoint has to stay last: start_refused overwrites the last argument to change the port.
std::vector<std::string> LogFaultFixture::args(const std::string& log) const {
  return {"--two-phase", "--log", log, "--node", node,
          "--endpoint", "giop:tcp:127.0.0.1:" + std::to_string(port)};
}

LogFaultFixture::Transaction LogFaultFixture::commit_two(const std::string& name,
                                                         CosTransactions::Vote b_vote) {
  Transaction t;
  t.name = name;
  t.a = resource(name + ".a", &t.a_servant);
  t.b = resource(name + ".b", &t.b_servant);
  t.b_servant->vote = b_vote;
  t.outcome = outcome([&] {
    CosTransactions::Control_var control = factory()->create(0);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    CosTransactions::PropagationContext_var context = coord->get_txcontext();
    // The key and a's recovery coordinator are stored before the commit, so the test has them even
    // when commit raises.
    t.key = hex_of_key(context->current.otid);
    t.rc = coord->register_resource(t.a.in());
    CosTransactions::RecoveryCoordinator_var rc_b = coord->register_resource(t.b.in());
    control->get_terminator()->commit(true);
  });
  return t;
}

std::string LogFaultFixture::commit_one(const std::string& name) {
  CosTransactions::Resource_var r = resource(name + ".one");
  return outcome([&] {
    CosTransactions::Control_var control = factory()->create(0);
    CosTransactions::RecoveryCoordinator_var rc =
        control->get_coordinator()->register_resource(r.in());
    control->get_terminator()->commit(true);
  });
}

LogFaultFixture::Calls LogFaultFixture::calls_of(const std::string& name) {
  Calls mine;
  for (const std::string& c : log().calls()) {
    // The dot keeps "tx1" from also matching the calls of "tx10".
    if (c.rfind(name + ".", 0) == 0) mine.push_back(c);
  }
  // Sorting gives up the order of the calls, so a comparison does not depend on which resource was
  // called first.
  std::sort(mine.begin(), mine.end());
  return mine;
}

long LogFaultFixture::count(const std::string& call) {
  const Calls all = log().calls();
  return static_cast<long>(std::count(all.begin(), all.end(), call));
}

std::string LogFaultFixture::replay(Transaction& t) {
  std::string status;
  // `status` is set only when the call returns; after an exception it is still empty, and the text
  // from outcome() is given instead.
  const std::string failed =
      outcome([&] { status = status_name(t.rc->replay_completion(t.a.in())); });
  return failed == "ok" ? status : failed;
}

long LogFaultFixture::found_at_start() {
  if (!server().events().wait_for(kDecisionLogOpened, std::chrono::seconds(20))) return -1;
  // The count is the fourth parameter of the first such event.
  return server().events().with_id(kDecisionLogOpened).at(0).at("params").at(3).get<long>();
}

LogFaultFixture::Run LogFaultFixture::run(const std::string& program,
                                          const std::vector<std::string>& args) {
  static int runs = 0;
  // The counter gives each run in this process an error file name of its own, so two runs in one
  // test do not share a file.
  const std::string err = dir.file("run-" + std::to_string(++runs) + ".err");
  Run r;
  {
    // The block ends the child object before its error file is read below.
    ChildProcess child(program, args, err);
    // The 30 s apply to each line, not to the whole output.
    while (auto line = child.read_line(std::chrono::seconds(30))) {
      r.out.push_back(*line);
      // A daemon that started after all: the test sees its ready lines and
      // exit status 0, and waits no longer.
      if (line->rfind("ior: ", 0) == 0) child.signal(SIGTERM);
    }
    r.status = child.wait(std::chrono::seconds(30));
  }
  r.err = lines_of(err);
  return r;
}

LogFaultFixture::Run LogFaultFixture::start_refused(const std::string& log) {
  // A port of its own: the test's may be held by a daemon that runs.
  std::vector<std::string> a = args(log);
  a.back() = "giop:tcp:127.0.0.1:" + std::to_string(free_port());
  return run(server_program(), a);
}

LogFaultFixture::Run LogFaultFixture::tool(const std::vector<std::string>& args) {
  return run(program_path("ots-vesk-log"), args);
}

}  // namespace ZV_Test
