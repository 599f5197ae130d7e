/*
 * Keeps a process-wide list of minor-code name tables and uses it to describe CORBA exceptions in
 * one line. Static registration objects append to the list, and lookups scan it in registration
 * order under the same mutex. A description prefers a registered name, then omniORB's own, then
 * the number in hexadecimal.
 */
#include "platform/orb/MinorCodeNames.h"

#include "platform/base/ZV_Mutex.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Registration {
  CORBA::ULong base;
  const char* subsystem;
  const ZV_MinorCodeNameTableElt* table;
  CORBA::ULong count;
};

// Innermost (a library's static initialiser may register under the plug-in
// loader's lock); guards registry().
ZV_Mutex& registry_mutex() {
  // Built on first use, so a static initialiser in another library can register whatever the
  // initialisation order.
  static ZV_Mutex m;
  return m;
}

std::vector<Registration>& registry() ZV_REQUIRES(registry_mutex()) {
  // Never destroyed: descriptions may be asked for during static teardown.
  static auto* r = new std::vector<Registration>();
  return *r;
}

const char* completion_name(CORBA::CompletionStatus c) {
  switch (c) {
    case CORBA::COMPLETED_YES: return "COMPLETED_YES";
    case CORBA::COMPLETED_NO: return "COMPLETED_NO";
    default: return "COMPLETED_MAYBE";
  }
}

}  // namespace

ZV_MinorCodeNamesInit::ZV_MinorCodeNamesInit(CORBA::ULong base, const char* subsystem,
                                             const ZV_MinorCodeNameTableElt* table,
                                             CORBA::ULong count) {
  ZV_MutexLock lock(registry_mutex());
  registry().push_back(Registration{base, subsystem, table, count});
}

namespace ZV_CORBA {

// The first match wins; on false, `subsystem` and `name` are left as they were.
bool minor_code_name(const char* rep_id, CORBA::ULong minor, std::string& subsystem,
                     std::string& name) {
  if (!rep_id) return false;
  ZV_MutexLock lock(registry_mutex());
  for (const Registration& r : registry()) {
    if (minor < r.base) continue;
    // The test above keeps this unsigned subtraction from wrapping. With base 0x1000, minor 0x1002
    // gives offset 2, hence names[2].
    const CORBA::ULong offset = minor - r.base;
    for (CORBA::ULong i = 0; i < r.count; ++i) {
      const ZV_MinorCodeNameTableElt& e = r.table[i];
      // Type codes are resolved here rather than at registration: the
      // registering static initialiser may run before omniORB's.
      if (!e.exception_tc || !*e.exception_tc) continue;
      if (std::strcmp((*e.exception_tc)->id(), rep_id) != 0) continue;
      // Beyond this element's names, but a later element or registration may still cover the code,
      // so the search goes on.
      if (offset >= e.name_count) continue;
      subsystem = r.subsystem;
      name = e.names[offset];
      return true;
    }
  }
  return false;
}

std::string describe_exception(const CORBA::Exception& e) {
  const CORBA::SystemException* sys = CORBA::SystemException::_downcast(&e);
  // Not a system exception, so it has no minor code or completion status to print.
  if (!sys) return e._rep_id();
  std::string text = sys->_name();
  text += " (";
  std::string subsystem, name;
  if (minor_code_name(sys->_rep_id(), sys->minor(), subsystem, name)) {
    text += subsystem + " " + name;
  } else if (const char* omni = sys->NP_minorString()) {
    text += omni;
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(sys->minor()));
    text += buf;
  }
  text += ", ";
  text += completion_name(sys->completed());
  text += ")";
  return text;
}

}  // namespace ZV_CORBA
