// Shared-library declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/orb/Shlib.h"

namespace {

// Searches the lines of declared_libraries for an exact text, to show that a ZV_Shlib_Init adds
// its line when constructed and takes it out when destroyed. The inner scope ends one declaration
// while another lives on, so removal must hit the right line.
bool declared(const std::string& line) {
  const std::vector<std::string> lines = ZV_CORBA::declared_libraries();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Shlib, ADeclarationIsListedWhileItExists) {
  // The platform declares itself and the libraries it stands in for.
  for (const char* line : {"zv_platform 5 (class 2)", "zv_ots 5 (class 1)",
                           "zv_ots_psk 5 (class 1)", "zv_poa 5 (class 2)", "zv_core 5 (class 2)",
                           "zv_base 5 (class 2)"}) {
    EXPECT_TRUE(declared(line)) << line;
  }

  static const ZV_Shlib_Description self = {"zv_example", "7", 1};
  // A row of nulls ends the list, so "none" has no entries and its line has no "needs" part. The
  // class numbers of dependencies do not appear in the line.
  static const ZV_Shlib_Description dependencies[] = {
      {"zv_ots", "5", 1}, {"zv_core", "5", 2}, {nullptr, nullptr, 0}};
  static const ZV_Shlib_Description none[] = {{nullptr, nullptr, 0}};
  static const ZV_Shlib_Description lone = {"zv_lone", "1", 3};
  const std::string line = "zv_example 7 (class 1) needs zv_ots 5, zv_core 5";
  {
    ZV_Shlib_Init declaration(self, dependencies);
    {
      ZV_Shlib_Init other(lone, none);
      EXPECT_TRUE(declared("zv_lone 1 (class 3)"));
    }
    EXPECT_FALSE(declared("zv_lone 1 (class 3)"));
    EXPECT_TRUE(declared(line));
  }
  EXPECT_FALSE(declared(line));
}

}  // namespace
