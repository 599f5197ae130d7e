/*
 * Keeps one process-wide table of library declarations, filled and emptied by the constructor and
 * destructor of ZV_Shlib_Init objects. Entries hold only pointers, and one mutex covers changes
 * and the listing, which returns its own strings.
 */
#include "platform/orb/Shlib.h"

#include "platform/base/ZV_Mutex.h"

#include <algorithm>
#include <mutex>

namespace {

struct Declaration {
  const ZV_Shlib_Description* self;
  const ZV_Shlib_Description* dependencies;
};

// Innermost (a library's static initialiser may declare under the plug-in
// loader's lock); guards table().
ZV_Mutex& table_mutex() {
  // Built on first use, so a static initialiser can declare at any point; finished before that
  // declaring object, it is also destroyed after it.
  static ZV_Mutex m;
  return m;
}

std::vector<Declaration>& table() ZV_REQUIRES(table_mutex()) {
  static auto* t = new std::vector<Declaration>();  // outlives every library
  return *t;
}

const ZV_Shlib_Description platform_self = {"zv_platform", "5", 2};
const ZV_Shlib_Description no_dependencies[] = {{nullptr, nullptr, 0}};
ZV_Shlib_Init platform_declaration(platform_self, no_dependencies);

}  // namespace

ZV_Shlib_Init::ZV_Shlib_Init(const ZV_Shlib_Description& self,
                             const ZV_Shlib_Description* dependencies)
    : m_self(self) {
  ZV_MutexLock lock(table_mutex());
  table().push_back(Declaration{&self, dependencies});
}

ZV_Shlib_Init::~ZV_Shlib_Init() {
  ZV_MutexLock lock(table_mutex());
  auto& t = table();
  // Matches by address, so another library's description with the same name stays.
  t.erase(std::remove_if(t.begin(), t.end(),
                         [this](const Declaration& d) { return d.self == &m_self; }),
          t.end());
}

namespace ZV_CORBA {

std::vector<std::string> declared_libraries() {
  std::vector<std::string> out;
  // Held while formatting: a withdrawal waits, so the descriptions stay readable.
  ZV_MutexLock lock(table_mutex());
  for (const Declaration& d : table()) {
    std::string line = std::string(d.self->name) + " " + d.self->version + " (class " +
                       std::to_string(d.self->shlib_class) + ")";
    std::string deps;
    // A null list or a null name ends the loop; the platform's own entry gives "zv_platform 5
    // (class 2)".
    for (const ZV_Shlib_Description* p = d.dependencies; p && p->name; ++p) {
      deps += deps.empty() ? " needs " : ", ";
      deps += std::string(p->name) + " " + p->version;
    }
    out.push_back(line + deps);
  }
  return out;
}

}  // namespace ZV_CORBA
