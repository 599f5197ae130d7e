#include "plugin/ParticipantCall.h"

#include "platform/orb/MinorCodeNames.h"

namespace ZV_OTS_Vesk_ParticipantCall {

Heard tell(CosTransactions::Resource_ptr participant, bool commit, const Report& report) {
  const char* told = commit ? "commit" : "rollback";
  // A heuristic outcome is reported unless it agrees with the outcome told
  // (`name` null), and forgotten either way.
  auto heuristic = [&](const char* name) {
    if (name) report(std::string(name) + " after a recorded outcome to " + told, true);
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
    heuristic(commit ? nullptr : "HeuristicCommit");
  } catch (const CosTransactions::HeuristicRollback&) {
    heuristic(commit ? "HeuristicRollback" : nullptr);
  } catch (const CosTransactions::HeuristicMixed&) {
    heuristic("HeuristicMixed");
  } catch (const CosTransactions::HeuristicHazard&) {
    heuristic("HeuristicHazard");
  } catch (const CORBA::OBJECT_NOT_EXIST& e) {
    report(ZV_CORBA::describe_exception(e), false);
  } catch (const CORBA::TRANSIENT&) {
    return Heard::kUnreached;
  } catch (const CORBA::COMM_FAILURE&) {
    return Heard::kUnreached;
  } catch (const CORBA::TIMEOUT&) {
    return Heard::kUnreached;
  } catch (const CORBA::Exception& e) {
    report(ZV_CORBA::describe_exception(e), true);
  }
  return Heard::kDone;
}

}  // namespace ZV_OTS_Vesk_ParticipantCall
