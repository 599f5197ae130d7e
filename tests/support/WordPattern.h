// ZV_Test::matches: an outcome text (ServiceFixture's outcome()) against a
// pattern, word by word; a word "*" stands for any one (omniORB's own minor
// codes, which a test does not pin).
#ifndef ZV_TESTS_SUPPORT_WORD_PATTERN_H
#define ZV_TESTS_SUPPORT_WORD_PATTERN_H

#include <sstream>
#include <string>

namespace ZV_Test {

inline bool matches(const std::string& pattern, const std::string& got) {
  std::istringstream p(pattern), g(got);
  std::string pw, gw;
  while (p >> pw) {
    if (!(g >> gw) || (pw != "*" && pw != gw)) return false;
  }
  return !(g >> gw);
}

}  // namespace ZV_Test

#endif
