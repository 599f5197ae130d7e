// The transaction service's vocabulary: the event-log subsystem, its events
// (ids, priorities and texts, used exactly as written) and its minor codes.
#ifndef ZV_SERVICE_VOCABULARY_H
#define ZV_SERVICE_VOCABULARY_H

#include <omniORB4/CORBA.h>

#include <initializer_list>
#include <string>

namespace ZV_OTS_Vesk_Logging {

// The subsystem name of every event of the service.
extern const char* const SUBSYSTEM;  // "ZV_OTS_VESK"

// The two priorities the service reports with, and their filter bits.
constexpr CORBA::UShort INFO = 1;
constexpr CORBA::UShort ERROR = 16;

struct EventText {
  CORBA::ULong id;
  const char* text;
};

extern const EventText COMMIT_REQUEST_EXCEPTION;        // 100
extern const EventText ROLLBACK_REQUEST_EXCEPTION;      // 101
extern const EventText BEFORE_COMPLETION_EXCEPTION;     // 103
extern const EventText AFTER_COMPLETION_EXCEPTION;      // 104
extern const EventText CREATED_TRANSACTION;             // 200
extern const EventText ROLLED_BACK_TRANSACTION;         // 202
extern const EventText SHUTDOWN_COMPLETE;               // 203
extern const EventText CONFIGURATION_VALUE;             // 204
extern const EventText RECREATED_TRANSACTION;           // 205
extern const EventText PLUGIN_READY;                    // 206
extern const EventText TRANSACTION_TIMED_OUT;           // 207
extern const EventText SUPERIOR_GONE;                   // 208
extern const EventText RESOURCE_HEURISTIC_COMMIT;       // 209
extern const EventText RESOURCE_HEURISTIC_HAZARD;       // 210
extern const EventText RESOURCE_HEURISTIC_MIXED;        // 211
extern const EventText OUTCOME_UNKNOWN;                 // 212
extern const EventText HTTP_ENDPOINT_READY;             // 213
extern const EventText HTTP_ENDPOINT_FAILED;            // 214
extern const EventText LIMIT_REACHED;                   // 215
extern const EventText IMPORT_REFUSED;                  // 216
extern const EventText CALLS_NOT_MADE_AT_SHUTDOWN;      // 217
extern const EventText PREPARED_SUPERIOR_UNREACHABLE;   // 218
extern const EventText PREPARED_WAIT_LIMIT_PASSED;      // 219
extern const EventText DECISION_LOG_OPENED;             // 220
extern const EventText DECISION_LOG_FENCED;             // 221
extern const EventText RESOURCE_HEURISTIC_ROLLBACK;     // 222
extern const EventText SECOND_LAST_RESOURCE;            // 223
extern const EventText LAST_RESOURCE_UNDER_SUPERIOR;    // 224
extern const EventText LAST_RESOURCE_OUTCOME_UNKNOWN;   // 225

// One event parameter: a string, or a CORBA long where the event says so.
class Param {
 public:
  Param(const char* s) : m_is_long(false), m_text(s ? s : "") {}  // NOLINT
  Param(const std::string& s) : m_is_long(false), m_text(s) {}    // NOLINT
  Param(CORBA::Long n) : m_is_long(true), m_long(n) {}            // NOLINT
  void insert_into(CORBA::Any& any) const;

 private:
  bool m_is_long;
  CORBA::Long m_long = 0;
  std::string m_text;
};

// The parameter list of an event, in order.
CORBA::AnySeq make_params(std::initializer_list<Param> params);

}  // namespace ZV_OTS_Vesk_Logging

// Minor codes: the base plus the position of the name in its exception
// type's list, so one number has a different name under each type.
namespace ZV_OTS_Vesk_Minor {

constexpr CORBA::ULong BASE = 0x5A560A00;
// CORBA::INITIALIZE
constexpr CORBA::ULong DEPENDANT_PLUGIN_NOT_LOADED = BASE + 0;
// CORBA::IMP_LIMIT
constexpr CORBA::ULong SINGLE_RESOURCE_ALREADY_REGISTERED = BASE + 0;
constexpr CORBA::ULong TOO_MANY_SYNCHRONIZATIONS = BASE + 1;
constexpr CORBA::ULong TIMEOUT_TOO_LONG = BASE + 2;
constexpr CORBA::ULong TOO_MANY_RESOURCES = BASE + 3;
constexpr CORBA::ULong SECOND_LAST_RESOURCE = BASE + 4;
// CORBA::NO_RESOURCES
constexpr CORBA::ULong TOO_MANY_TRANSACTIONS = BASE + 0;
// CORBA::NO_IMPLEMENT
constexpr CORBA::ULong RECREATE_NESTED = BASE + 0;
// CORBA::BAD_PARAM
constexpr CORBA::ULong PROPAGATION_CONTEXT = BASE + 0;
// CORBA::INVALID_TRANSACTION
constexpr CORBA::ULong POLICY_ALLOWS_NONE = BASE + 0;
constexpr CORBA::ULong FOREIGN_COORDINATOR = BASE + 1;
// CORBA::TRANSACTION_ROLLEDBACK
constexpr CORBA::ULong TIMEDOUT = BASE + 0;
constexpr CORBA::ULong COMMIT_FAILED = BASE + 1;
constexpr CORBA::ULong MARKED_ROLLBACK = BASE + 2;
constexpr CORBA::ULong DECISION_NOT_DURABLE = BASE + 3;
// CORBA::BAD_INV_ORDER
constexpr CORBA::ULong COMPLETION_IN_PROGRESS = BASE + 0;

// The subsystem under which the names are registered.
extern const char* const NAMES_SUBSYSTEM;  // "ZV_OTS_Vesk"

// Registers the names with the platform (once per process; called by the
// library's static initialisation).
void register_minor_code_names();

}  // namespace ZV_OTS_Vesk_Minor

#endif
