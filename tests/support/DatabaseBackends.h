// ZV_Test database backends: the parameter of the tests that run once on
// an SQLite file and once on a PostgreSQL server, and the test process's
// one throw-away PostgreSQL server.
#ifndef ZV_TESTS_SUPPORT_DATABASE_BACKENDS_H
#define ZV_TESTS_SUPPORT_DATABASE_BACKENDS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/ExternalProgram.h"
#include "tests/support/PostgresCluster.h"

namespace ZV_Test {

enum class Backend { sqlite, postgres };

// "SQLite" or "PostgreSQL", in test names and failure messages.
void PrintTo(Backend b, std::ostream* os);
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);

// The test process's PostgreSQL server, made when first asked for (which
// may throw what PostgresCluster's constructor throws) and stopped when the
// test program's environment is torn down, or by its parent-death signal
// should the process die. Test threads only.
PostgresCluster& shared_cluster();

}  // namespace ZV_Test

// Skips a PostgreSQL case (locally) or fails it (in CI) when the server's
// programs are not installed.
#define ZV_REQUIRE_POSTGRES() ZV_REQUIRE_PROGRAM(::ZV_Test::PostgresCluster::bin_dir() + "/initdb")

#endif
