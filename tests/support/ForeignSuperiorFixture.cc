/*
 * Builds the test's ORB, then the peer process, then the superior, each from what came before it,
 * and takes them down in reverse. The queries ask the peer about a superior's current otid.
 */
#include "tests/support/ForeignSuperiorFixture.h"

namespace ZV_Test {

ForeignSuperiorFixture::ForeignSuperiorFixture(const std::string& tid,
                                               const std::vector<std::string>& peer_settings) {
  TestOrb::Options o;
  o.args = {"-ORBverifyObjectExistsAndType", "0"};
  orb = std::make_unique<TestOrb>(o);
  std::vector<std::string> settings{"plugins:ots_vesk:transaction_timeout_period=50"};
  settings.insert(settings.end(), peer_settings.begin(), peer_settings.end());
  peer = std::make_unique<PeerProcess>(orb->orb(), settings);
  superior = std::make_unique<ForeignSuperior>(*orb, tid, 1);
}

ForeignSuperiorFixture::~ForeignSuperiorFixture() {
  superior.reset();
  other.reset();
  peer.reset();
  orb.reset();
}

bool ForeignSuperiorFixture::sub_active(const ForeignSuperior& s) {
  // The flag picks what is looked up: false the subordinate, true the interposed resource.
  return peer->peer()->is_active(s.context().current.otid, false);
}

bool ForeignSuperiorFixture::resource_active(const ForeignSuperior& s) {
  return peer->peer()->is_active(s.context().current.otid, true);
}

}  // namespace ZV_Test
