// The stand-alone daemon, driven as a user would: start, use, stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <CosTransactions.hh>

#include <algorithm>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestOrb.h"

namespace {

using namespace ZV_Test;

TEST(Server, StartsCommitsAndStopsGracefully) {
  ServerProcess server;
  TestOrb client;
  for (const std::string& address : {server.ior(), server.corbaloc()}) {
    CORBA::Object_var obj = client.resolve(address);
    CosTransactions::TransactionFactory_var factory =
        narrow<CosTransactions::TransactionFactory>(obj.in());
    CosTransactions::Control_var control = factory->create(0);
    CosTransactions::Terminator_var term = control->get_terminator();
    term->commit(true);
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  std::vector<int> ids = server.events().ids();
  ASSERT_GE(ids.size(), 14u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 204), 10);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 200), 2);
  EXPECT_EQ(ids.back(), 203);
}

}  // namespace
