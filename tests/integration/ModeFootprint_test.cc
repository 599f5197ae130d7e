// What the daemon runs and keeps open beside omniORB's own, by mode: without
// two-phase commit no decision log is opened and none of its threads
// starts; with it the log's flusher runs and its folder is held, and the
// re-drive threads start only when the log has something to finish.
#include <CosTransactions.hh>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FreePort.h"
#include "tests/support/NodeName.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ZV_Test;

// The names of the threads of process `pid`.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

// The regular files process `pid` has open.
std::set<std::string> open_files(pid_t pid) {
  std::set<std::string> files;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec || !std::filesystem::is_regular_file(target, ec)) continue;
    files.insert(target.string());
  }
  return files;
}

struct FootprintCase {
  const char* name;
  bool two_phase;
  std::set<std::string> log_threads;  // of the decision log and its re-drive
  std::set<std::string> log_files;    // open, relative to the log's folder
};

void PrintTo(const FootprintCase& c, std::ostream* os) { *os << c.name; }

class ModeFootprint : public ServiceFixture, public ::testing::WithParamInterface<FootprintCase> {
 protected:
  void SetUp() override {}
  TempDir dir;
};

TEST_P(ModeFootprint, OnlyTheTwoPhaseModeOpensALogAndStartsItsThreads) {
  const FootprintCase& c = GetParam();
  const std::string log_dir = dir.file("decisions");
  std::vector<std::string> args{"--endpoint",
                                "giop:tcp:127.0.0.1:" + std::to_string(free_port())};
  if (c.two_phase) {
    args.insert(args.end(), {"--two-phase", "--log", log_dir, "--node", unique_node_name("n")});
  }
  start_service(args);
  // A transaction of each kind the mode changes, with a time-out.
  for (int resources : {1, 2}) {
    CosTransactions::Control_var control = factory()->create(30);
    CosTransactions::Coordinator_var coord = control->get_coordinator();
    for (int i = 0; i < resources; ++i) {
      CosTransactions::Resource_var r = resource("r" + std::to_string(i));
      try {
        CosTransactions::RecoveryCoordinator_var rc = coord->register_resource(r.in());
      } catch (const CORBA::IMP_LIMIT&) {
        EXPECT_FALSE(c.two_phase);  // one resource only without the mode
      }
    }
    EXPECT_EQ(outcome([&] { control->get_terminator()->commit(true); }), "ok") << resources;
  }
  const pid_t pid = server().process().pid();
  std::set<std::string> log_threads;
  for (const std::string& name : thread_names(pid)) {
    if (name == "zv-log-flush" || name == "zv-redrive" || name == "zv-vote-recover") {
      log_threads.insert(name);
    }
  }
  EXPECT_EQ(log_threads, c.log_threads);
  // The service's own threads have names (the time-outs' at least).
  EXPECT_EQ(thread_names(pid).count("zv-timeouts"), 1u);
  std::set<std::string> log_files;
  for (const std::string& file : open_files(pid)) {
    if (file.rfind(log_dir + "/", 0) == 0) log_files.insert(file.substr(log_dir.size() + 1));
    // Nothing else of the test's folder: the log is the only file the mode adds.
    EXPECT_TRUE(file.rfind(dir.path(), 0) != 0 || file.rfind(log_dir + "/", 0) == 0) << file;
  }
  EXPECT_EQ(log_files, c.log_files);
  EXPECT_EQ(std::filesystem::exists(log_dir), c.two_phase);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeFootprint,
    ::testing::Values(FootprintCase{"Default", false, {}, {}},
                      FootprintCase{"TwoPhase", true, {"zv-log-flush"},
                                    {"LOCK", "segment-000001.log"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
