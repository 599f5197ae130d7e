/*
 * Gives record types their printable names; the switch has no default, so a value outside the enum
 * reaches "unknown" at the end.
 */
#include "log/DecisionLog.h"

const char* ZV_OTS_Vesk_log_record_type_name(ZV_OTS_Vesk_LogRecord::Type type) {
  using Type = ZV_OTS_Vesk_LogRecord::Type;
  switch (type) {
    case Type::decision_commit: return "decision_commit";
    case Type::end: return "end";
    case Type::heuristic: return "heuristic";
    case Type::heuristic_forgotten: return "heuristic_forgotten";
    case Type::prepared: return "prepared";
    case Type::last_resource: return "last_resource";
  }
  return "unknown";
}
