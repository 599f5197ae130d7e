#include "tests/support/DatabaseBackends.h"

#include <memory>

namespace ZV_Test {

namespace {

std::unique_ptr<PostgresCluster> g_cluster;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { g_cluster.reset(); }
};

// Registered before the tests run, in every test program that uses the
// server (this file is linked into those only).
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace

void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "SQLite" : "PostgreSQL"); }

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

PostgresCluster& shared_cluster() {
  if (!g_cluster) g_cluster = std::make_unique<PostgresCluster>();
  return *g_cluster;
}

}  // namespace ZV_Test
