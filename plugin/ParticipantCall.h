// ZV_OTS_Vesk_ParticipantCall: the outcome told to one prepared participant
// by a service that finishes what an earlier run left (its decisions to
// commit, the votes of its subordinates), and what came of the call.
//
// Stateless; any thread.
#ifndef ZV_PLUGIN_PARTICIPANT_CALL_H
#define ZV_PLUGIN_PARTICIPANT_CALL_H

#include <CosTransactions.hh>

#include <functional>
#include <string>

#include "plugin/GoneParticipants.h"

namespace ZV_OTS_Vesk_ParticipantCall {

// What became of the call.
enum class Heard {
  kDone,       // the participant has the outcome (or can never be told it)
  kUnreached,  // it could not be reached (TRANSIENT, COMM_FAILURE, TIMEOUT): tell it again later
};

// Reports `what`; `unknown` when the participant's outcome cannot be known.
using Report = std::function<void(const std::string& what, bool unknown)>;
// Keeps the heuristic `name` ("HeuristicMixed", ...) the participant
// reported, durably; whether it was kept.
using Keep = std::function<bool(const char* name)>;

// Tells `participant` (not nil) to commit, or when not `commit` to roll
// back. A heuristic outcome that differs from the one told is reported;
// every heuristic is kept (`keep`, when given) and then forgotten, unless
// it could not be kept: then the participant keeps it and reports it again
// when told next time. OBJECT_NOT_EXIST (a prepared participant goes only
// once it has an outcome) is reported and counts as done, unless
// `gone_for_good` (when given) says it is too soon to believe it: then it
// is unreached. Any other failure is reported and counts as done.
Heard tell(CosTransactions::Resource_ptr participant, bool commit, const Report& report,
           const Keep& keep = Keep(),
           const std::function<bool()>& gone_for_good = std::function<bool()>());

// What tell_recorded needs to reach a participant of a record: its
// reference from the recorded text (nil when the text cannot be read), the
// bound on its calls, the report, and where a heuristic of the record's
// `key` and `participant` is kept (may be empty: nothing kept).
struct Reach {
  std::function<CORBA::Object_ptr(const std::string&)> resolve;
  std::function<void(CORBA::Object_ptr)> bound_calls;
  Report report;
  std::function<bool(const std::string& key, const std::string& participant, const char* name)>
      heuristic;
  // When a participant answering OBJECT_NOT_EXIST counts as gone (may be
  // null: at once). Not owned; outlives every call.
  ZV_OTS_Vesk_GoneParticipants* gone = nullptr;
};

// tell() for the participant whose reference text `participant` the record
// of `key` holds. A reference that cannot be read is reported (its outcome
// unknown) and counts as done: nothing can ever reach it.
Heard tell_recorded(const std::string& key, const std::string& participant, bool commit,
                    const Reach& reach);

}  // namespace ZV_OTS_Vesk_ParticipantCall

#endif
