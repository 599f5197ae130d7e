/*
 * Tells one participant its outcome and sorts the reply into done or unreached, by which the
 * re-driver decides whether to call again. tell_recorded() resolves the recorded text, bounds the
 * calls and adapts the hooks, then leaves the call and its exceptions to tell().
 */
#include "plugin/ParticipantCall.h"

#include "platform/orb/MinorCodeNames.h"

namespace ZV_OTS_Vesk_ParticipantCall {

Heard tell(CosTransactions::Resource_ptr participant, bool commit, const Report& report,
           const Keep& keep, const std::function<bool()>& gone_for_good) {
  const char* told = commit ? "commit" : "rollback";
  // A heuristic outcome is reported unless it agrees with the outcome told,
  // kept either way, and then forgotten; one that could not be kept stays
  // with the participant, which says it again next time.
  auto heuristic = [&](const char* name, bool agrees) {
    if (!agrees) report(std::string(name) + " after a recorded outcome to " + told, true);
    // Without a `keep`, the heuristic is forgotten all the same.
    if (keep && !keep(name)) return;
    try {
      participant->forget();
    } catch (...) {
    }
  };
  try {
    if (commit) {
      participant->commit();
    } else {
      participant->rollback();
    }
  } catch (const CosTransactions::HeuristicCommit&) {
    // Agrees only when commit was told; the same answer to a rollback is reported.
    heuristic("HeuristicCommit", commit);
  } catch (const CosTransactions::HeuristicRollback&) {
    heuristic("HeuristicRollback", !commit);
  } catch (const CosTransactions::HeuristicMixed&) {
    heuristic("HeuristicMixed", false);
  } catch (const CosTransactions::HeuristicHazard&) {
    heuristic("HeuristicHazard", false);
  } catch (const CORBA::OBJECT_NOT_EXIST& e) {
    // Asked before reporting, so an answer within the grace period leaves no report.
    if (gone_for_good && !gone_for_good()) return Heard::kUnreached;
    report(ZV_CORBA::describe_exception(e), false);
  } catch (const CORBA::TRANSIENT&) {
    return Heard::kUnreached;
  } catch (const CORBA::COMM_FAILURE&) {
    return Heard::kUnreached;
  } catch (const CORBA::TIMEOUT&) {
    return Heard::kUnreached;
  } catch (const CORBA::Exception& e) {
    // Must come after the specific handlers: C++ takes the first match, and this base class would
    // catch them all.
    report(ZV_CORBA::describe_exception(e), true);
  }
  return Heard::kDone;
}

Heard tell_recorded(const std::string& key, const std::string& participant, bool commit,
                    const Reach& reach) {
  CORBA::Object_var obj = reach.resolve(participant);
  if (CORBA::is_nil(obj.in())) {
    reach.report("a recorded participant reference cannot be read", true);
    return Heard::kDone;
  }
  // The unchecked narrow sends no type query, so no remote call precedes the time limit set next.
  CosTransactions::Resource_var r = CosTransactions::Resource::_unchecked_narrow(obj.in());
  reach.bound_calls(r.in());
  // An unset hook must give an empty Keep: a lambda around it would pass the test in tell() and
  // then throw when called.
  const Keep keep = reach.heuristic ? Keep([&](const char* name) {
    return reach.heuristic(key, participant, name);
  })
                                    : Keep();
  if (!reach.gone) return tell(r.in(), commit, reach.report, keep);
  bool said_gone = false;
  const Heard heard = tell(r.in(), commit, reach.report, keep, [&] {
    said_gone = true;
    return reach.gone->gone_for_good(key, participant);
  });
  // Any other result, TRANSIENT included, drops the stored time, so the grace period starts afresh
  // at the next OBJECT_NOT_EXIST.
  if (!said_gone) reach.gone->reached(key, participant);
  return heard;
}

}  // namespace ZV_OTS_Vesk_ParticipantCall
