// Shared-library declarations: each library of the system declares itself
// and the libraries it depends on when it is loaded, and withdraws the
// declaration when it is unloaded. The platform keeps the list for
// diagnostics (ots-vesk-server --version prints it).
#ifndef ZV_ORB_SHLIB_H
#define ZV_ORB_SHLIB_H

#include <string>
#include <vector>

// One library: its name, a version string and a class number that the
// platform records unchanged. A dependency list ends with an all-null entry.
struct ZV_Shlib_Description {
  const char* name;
  const char* version;
  int shlib_class;
};

// Declares `self` with its dependencies for the lifetime of the object.
// Neither argument is copied: both must outlive the object.
class ZV_Shlib_Init {
 public:
  ZV_Shlib_Init(const ZV_Shlib_Description& self, const ZV_Shlib_Description* dependencies);
  ~ZV_Shlib_Init();
  ZV_Shlib_Init(const ZV_Shlib_Init&) = delete;
  ZV_Shlib_Init& operator=(const ZV_Shlib_Init&) = delete;

 private:
  const ZV_Shlib_Description& m_self;
};

namespace ZV_CORBA {

// One line per declared library: "name version (class N) needs a 5, b 5".
std::vector<std::string> declared_libraries();

}  // namespace ZV_CORBA

#endif
