// Names for vendor minor codes of CORBA system exceptions, and the printable
// description of an exception that uses them.
//
// A library registers its names once (usually from a static initialiser);
// registrations are never withdrawn. Thread-safe.
#ifndef ZV_ORB_MINOR_CODE_NAMES_H
#define ZV_ORB_MINOR_CODE_NAMES_H

#include <omniORB4/CORBA.h>

#include <string>

// One system exception type and its minor-code names: names[i] is the name
// of minor code base + i under that exception type.
struct ZV_MinorCodeNameTableElt {
  const CORBA::TypeCode_ptr* exception_tc;  // e.g. &CORBA::_tc_TRANSACTION_ROLLEDBACK
  const char* const* names;
  CORBA::ULong name_count;
};

// Registers `table` (`count` elements, not copied: it must live as long as
// the process) for minor codes base + 0, base + 1, ... under `subsystem`.
class ZV_MinorCodeNamesInit {
 public:
  ZV_MinorCodeNamesInit(CORBA::ULong base, const char* subsystem,
                        const ZV_MinorCodeNameTableElt* table, CORBA::ULong count);
};

namespace ZV_CORBA {

// The registered name of `minor` under the system exception whose
// repository id is `rep_id`, and its subsystem; false when none is
// registered.
bool minor_code_name(const char* rep_id, CORBA::ULong minor, std::string& subsystem,
                     std::string& name);

// A one-line description of `e`:
//   TRANSACTION_ROLLEDBACK (ZV_OTS_Vesk COMMIT_FAILED, COMPLETED_YES)
//   OBJECT_NOT_EXIST (OBJECT_NOT_EXIST_NoMatch, COMPLETED_NO)
//   COMM_FAILURE (0x12345678, COMPLETED_MAYBE)
// and, for a user exception, its repository id.
std::string describe_exception(const CORBA::Exception& e);

}  // namespace ZV_CORBA

#endif
