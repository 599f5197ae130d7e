/*
 * Supplies the constant data behind the service's event log and minor codes, and the small
 * conversions that hand it on. An event pairs an id with a text whose %0, %1 and so on stand for
 * parameters by position; make_params builds that parameter list, letting each Param put itself
 * into a CORBA Any as a string or a long. The minor-code half keeps one flat list of names, cut
 * into a run per exception type by a table, which register_minor_code_names passes to the
 * platform. Placeholders and call arguments, and names and header constants, are matched by
 * position alone, so reordering either side changes meanings without a compile error.
 */
#include "service/Vocabulary.h"

#include "platform/orb/MinorCodeNames.h"

namespace ZV_OTS_Vesk_Logging {

// A const at namespace scope is local to its source file unless declared extern first, so these
// definitions rely on the header's declarations to be visible to other files.
const char* const SUBSYSTEM = "ZV_OTS_VESK";

const EventText COMMIT_REQUEST_EXCEPTION = {100, "commit request resulted in an exception: %0"};
const EventText ROLLBACK_REQUEST_EXCEPTION = {101,
                                              "rollback request resulted in an exception: %0"};
const EventText BEFORE_COMPLETION_EXCEPTION = {
    103, "before_completion for object <%0> resulted in an exception: %1"};
const EventText AFTER_COMPLETION_EXCEPTION = {
    104, "after_completion for object <%0> resulted in an exception: %1"};
const EventText CREATED_TRANSACTION = {200, "Created new transaction with oid: %0"};
const EventText ROLLED_BACK_TRANSACTION = {202, "Rolled back transaction with id: %0"};
const EventText SHUTDOWN_COMPLETE = {203,
                                     "OTS (Vesk) Transaction Service plug-in - shutdown complete"};
// %0 is only the last part of the variable's name, since the text already holds the prefix:
// "transaction_timeout_period" and "50" give "plugins:ots_vesk:transaction_timeout_period has
// value <50>".
const EventText CONFIGURATION_VALUE = {204,
                                       "Configuration variable plugins:ots_vesk:%0 has value <%1>"};
const EventText RECREATED_TRANSACTION = {205, "Recreated a transaction with id: %0"};
const EventText PLUGIN_READY = {
    206, "OTS (Vesk) Transaction Service plug-in ready - initalization complete"};
const EventText TRANSACTION_TIMED_OUT = {207, "transaction with id: %0 timed out"};
const EventText SUPERIOR_GONE = {
    208, "rolling back interposed transaction, recovery_coordinaro no longer available"};
const EventText RESOURCE_HEURISTIC_COMMIT = {
    209, "Resource <%0> raised HeuristicCommit for transaction with id: %1"};
const EventText RESOURCE_HEURISTIC_HAZARD = {
    210, "Resource <%0> raised HeuristicHazard for transaction with id: %1"};
const EventText RESOURCE_HEURISTIC_MIXED = {
    211, "Resource <%0> raised HeuristicMixed for transaction with id: %1"};
// The transaction comes first here and the resource second, the reverse of the heuristic events
// above.
const EventText OUTCOME_UNKNOWN = {
    212, "Outcome of transaction with id: %0 is unknown: resource <%1> raised %2"};
const EventText HTTP_ENDPOINT_READY = {213, "HTTP endpoint serving on http://%0/"};
const EventText HTTP_ENDPOINT_FAILED = {214, "HTTP endpoint %0 not started: %1"};
const EventText LIMIT_REACHED = {
    215, "Refused a request: the limit plugins:ots_vesk:%0 (%1) is reached"};
const EventText IMPORT_REFUSED = {
    216, "Refused to recreate transaction with id: %0: the context's coordinator is not that "
         "transaction's"};
// The count is %0 and the transaction id %1, unlike the events that start with the id.
const EventText CALLS_NOT_MADE_AT_SHUTDOWN = {
    217, "Shutdown deadline passed: %0 calls to participants of transaction with id: %1 were "
         "not made"};
const EventText PREPARED_SUPERIOR_UNREACHABLE = {
    218, "Prepared interposed transaction with id: %0 cannot reach its superior (%1): it stays "
         "prepared and asks again"};
const EventText PREPARED_WAIT_LIMIT_PASSED = {
    219, "Prepared interposed transaction with id: %0 rolled back after waiting %1 s for its "
         "superior: a heuristic decision, reported to the superior as HeuristicRollback"};
const EventText DECISION_LOG_OPENED = {
    220, "Decision log %0 opened for node %1, boot %2: %3 transactions without an end record"};
const EventText DECISION_LOG_FENCED = {
    221, "Decision log %0 fenced after a failed write or flush (%1): it writes nothing more, and "
         "two-phase commits roll back until the service is restarted"};
const EventText RESOURCE_HEURISTIC_ROLLBACK = {
    222, "Resource <%0> raised HeuristicRollback after the decision to commit transaction with "
         "id: %1"};
const EventText SECOND_LAST_RESOURCE = {
    223, "Refused resource <%0> for transaction with id: %1: it cannot prepare, and the "
         "transaction has such a resource already (only one can be committed last)"};
const EventText LAST_RESOURCE_UNDER_SUPERIOR = {
    224, "Interposed transaction with id: %0 rolled back and voted to roll back: its resource "
         "<%1> cannot prepare, and only a top-level coordinator can commit it last"};
const EventText LAST_RESOURCE_OUTCOME_UNKNOWN = {
    225, "Outcome of transaction with id: %0 waits for its last resource <%1>, whose "
         "commit_one_phase raised %2: it is asked for its outcome until it answers"};

// Inserting a C string copies it, so the Any stays valid after this Param is gone; text after an
// embedded NUL would be lost.
void Param::insert_into(CORBA::Any& any) const {
  if (m_is_long) {
    any <<= m_long;
  } else {
    any <<= m_text.c_str();
  }
}

CORBA::AnySeq make_params(std::initializer_list<Param> params) {
  CORBA::AnySeq seq;
  // The length must be set before the loop, because indexing a CORBA sequence does not grow it. An
  // empty list gives an empty sequence.
  seq.length(static_cast<CORBA::ULong>(params.size()));
  CORBA::ULong i = 0;
  for (const Param& p : params) p.insert_into(seq[i++]);
  return seq;
}

}  // namespace ZV_OTS_Vesk_Logging

namespace ZV_OTS_Vesk_Minor {

// Differs from the event log's SUBSYSTEM in letter case, so the two are not interchangeable.
const char* const NAMES_SUBSYSTEM = "ZV_OTS_Vesk";

namespace {

// The names in table order; each table element points at its first.
const char* const names[] = {
    "DEPENDANT_PLUGIN_NOT_LOADED",                                                   // 0
    "SINGLE_RESOURCE_ALREADY_REGISTERED", "TOO_MANY_SYNCHRONIZATIONS", "TIMEOUT_TOO_LONG",  // 1
    "TOO_MANY_RESOURCES", "SECOND_LAST_RESOURCE",
    "TOO_MANY_TRANSACTIONS",                                                         // 6
    "RECREATE_NESTED",                                                               // 7
    "PROPAGATION_CONTEXT",                                                           // 8
    "POLICY_ALLOWS_NONE", "FOREIGN_COORDINATOR",                                     // 9
    "TIMEDOUT", "COMMIT_FAILED", "MARKED_ROLLBACK", "DECISION_NOT_DURABLE",          // 11
    "COMPLETION_IN_PROGRESS"};                                                       // 15

// Each row gives a type, its first name and its number of names; a name's offset within the row
// must equal its constant's offset from BASE. DECISION_NOT_DURABLE is names[14] in the row
// starting at 11, hence BASE + 3. Inserting a name shifts the start index of every later row.
const ZV_MinorCodeNameTableElt table[] = {
    {&CORBA::_tc_INITIALIZE, &names[0], 1},
    {&CORBA::_tc_IMP_LIMIT, &names[1], 5},
    {&CORBA::_tc_NO_RESOURCES, &names[6], 1},
    {&CORBA::_tc_NO_IMPLEMENT, &names[7], 1},
    {&CORBA::_tc_BAD_PARAM, &names[8], 1},
    {&CORBA::_tc_INVALID_TRANSACTION, &names[9], 2},
    {&CORBA::_tc_TRANSACTION_ROLLEDBACK, &names[11], 4},
    {&CORBA::_tc_BAD_INV_ORDER, &names[15], 1},
};

}  // namespace

void register_minor_code_names() {
  // A function-local static is constructed on the first call only, so repeated calls register
  // nothing more.
  static const ZV_MinorCodeNamesInit registration(BASE, NAMES_SUBSYSTEM, table,
                                                  sizeof table / sizeof table[0]);
}

}  // namespace ZV_OTS_Vesk_Minor
