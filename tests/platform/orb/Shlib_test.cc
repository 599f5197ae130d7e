// Shared-library declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/orb/Shlib.h"

namespace {

// Matches a whole line exactly, against a list fetched anew on each call, so it sees the
// declarations that exist at that moment.
bool declared(const std::string& line) {
  const std::vector<std::string> lines = ZV_CORBA::declared_libraries();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Shlib, ADeclarationIsListedWhileItExists) {
  // The platform declares itself, and no library the build does not make.
  EXPECT_TRUE(declared("zv_platform 5 (class 2)"));
  // Checked before the test adds declarations of its own, which would raise the count.
  EXPECT_EQ(ZV_CORBA::declared_libraries().size(), 1u);

  static const ZV_Shlib_Description self = {"zv_example", "7", 1};
  // An entry with null names ends the list, so "no dependencies" is that entry alone. A
  // dependency's class (2 here) does not appear in the expected line.
  static const ZV_Shlib_Description dependencies[] = {
      {"zv_platform", "5", 2}, {"zv_other", "3", 2}, {nullptr, nullptr, 0}};
  static const ZV_Shlib_Description none[] = {{nullptr, nullptr, 0}};
  static const ZV_Shlib_Description lone = {"zv_lone", "1", 3};
  const std::string line = "zv_example 7 (class 1) needs zv_platform 5, zv_other 3";
  {
    ZV_Shlib_Init declaration(self, dependencies);
    {
      // Nested so that it goes first: removing it must leave the outer declaration listed.
      ZV_Shlib_Init other(lone, none);
      EXPECT_TRUE(declared("zv_lone 1 (class 3)"));
    }
    EXPECT_FALSE(declared("zv_lone 1 (class 3)"));
    EXPECT_TRUE(declared(line));
  }
  EXPECT_FALSE(declared(line));
}

}  // namespace
