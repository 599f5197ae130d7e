// ZV_Test::ForeignSuperiorFixture: a test whose ORB plays a superior that is
// not ours, over a peer process with the plug-in that imports it. The
// superior's context carries a time-out of 1 s, so the peer's interposed
// resources ask it every second.
#ifndef ZV_TESTS_SUPPORT_FOREIGN_SUPERIOR_FIXTURE_H
#define ZV_TESTS_SUPPORT_FOREIGN_SUPERIOR_FIXTURE_H

#include <CosTransactions.hh>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ForeignSuperior.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestOrb.h"

namespace ZV_Test {

class ForeignSuperiorFixture : public ::testing::Test {
 protected:
  // The test's ORB, the peer (time-out tick 50 ms, and `peer_settings`)
  // and a superior of tid `tid`.
  explicit ForeignSuperiorFixture(const std::string& tid,
                                  const std::vector<std::string>& peer_settings = {});
  // Ends the superiors before the peer, and the peer before the ORB.
  ~ForeignSuperiorFixture() override;

  // Whether the peer still has its subordinate of `s`'s transaction, or its
  // interposed resource registered with `s`.
  bool sub_active(const ForeignSuperior& s);
  bool resource_active(const ForeignSuperior& s);
  bool sub_active() { return sub_active(*superior); }
  bool resource_active() { return resource_active(*superior); }

  std::unique_ptr<TestOrb> orb;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<ForeignSuperior> superior;
  // A second superior, for tests that need one.
  std::unique_ptr<ForeignSuperior> other;
  // The peer's subordinate, once imported.
  CosTransactions::Control_var sub;
};

}  // namespace ZV_Test

#endif  // ZV_TESTS_SUPPORT_FOREIGN_SUPERIOR_FIXTURE_H
