#include "coordinator/TwoPhaseCommit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "coordinator/CallWorkers.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/orb/MinorCodeNames.h"

namespace {

using Resources = std::vector<CosTransactions::Resource_ptr>;

// Runs `call(i)` for every index in `which` at once: each but the last is
// handed to one of the process's call workers, the last runs on the
// caller's thread (one call alone runs there, with no hand-over).
// Colocated resources too: a database branch's prepare and commit each
// wait for a round trip and a flush of its server, and one after the other
// those waits add up. A handed call that no worker has begun once the
// caller's own is done is taken back and made on the caller's thread:
// quick calls (a resource that answers at once) then cost no wait for a
// worker's wake-up, while a slow one has long been begun by its worker.
// A call no thread could be had for is made so too. Returns once every
// call has.
template <class Call>
void call_at_once(const std::vector<std::size_t>& which, Call call) {
  if (which.empty()) return;
  if (which.size() == 1) {
    call(which.front());
    return;
  }
  // Shared with the workers' tasks, which may outlive this call: a task
  // whose call the caller took back only looks at its flag.
  struct Handed {
    explicit Handed(std::size_t n) : taken(n) {}
    std::vector<std::atomic<bool>> taken;  // each handed call, once begun by someone
    ZV_Mutex mutex;  // innermost; guards `finished`
    std::condition_variable_any done;  // `finished` went up; waited on with `mutex`
    std::size_t finished ZV_GUARDED_BY(mutex) = 0;  // calls that workers made
  };
  const std::size_t handed_count = which.size() - 1;
  const auto handed = std::make_shared<Handed>(handed_count);
  ZV_OTS_Vesk_CallWorkers& workers = ZV_OTS_Vesk_CallWorkers::shared();
  for (std::size_t k = 0; k < handed_count; ++k) {
    const std::size_t i = which[k];
    // Not handed (no thread to be had): taken back below.
    workers.run([handed, k, i, &call] {
      if (handed->taken[k].exchange(true)) return;  // the caller made it
      try {
        call(i);
      } catch (...) {
      }
      ZV_MutexLock lock(handed->mutex);
      ++handed->finished;
      handed->done.notify_all();
    });
  }
  call(which.back());
  std::size_t by_workers = 0;
  for (std::size_t k = 0; k < handed_count; ++k) {
    if (handed->taken[k].exchange(true)) {
      ++by_workers;
    } else {
      call(which[k]);
    }
  }
  // `call` is the caller's: every worker that began one is waited for.
  ZV_MutexUniqueLock lock(handed->mutex);
  handed->done.wait(lock, [&]() ZV_REQUIRES(handed->mutex) { return handed->finished == by_workers; });
}

// A failure that the resource may not have seen: the call can be tried
// again (a commit, decided and recorded, must reach it).
bool worth_retrying(const CORBA::SystemException& e) {
  if (e.completed() == CORBA::COMPLETED_YES) return false;
  return dynamic_cast<const CORBA::TRANSIENT*>(&e) != nullptr ||
         dynamic_cast<const CORBA::COMM_FAILURE*>(&e) != nullptr ||
         dynamic_cast<const CORBA::TIMEOUT*>(&e) != nullptr;
}

// How often, and after what pauses, a commit that did not reach its
// resource is sent again before the completion gives its outcome as
// unknown.
constexpr std::chrono::milliseconds kCommitRetryPauses[] = {std::chrono::milliseconds(50),
                                                             std::chrono::milliseconds(200),
                                                             std::chrono::milliseconds(500)};

}  // namespace

namespace {

using Host = ZV_OTS_Vesk_TwoPhaseCommit::Host;
using Result = ZV_OTS_Vesk_TwoPhaseCommit::Result;
using Outcome = ZV_OTS_Vesk_TwoPhaseCommit::Outcome;

// Reports the heuristic `name` of `resource` and, once the host has kept
// it, tells the resource to forget it.
void heuristic(CosTransactions::Resource_ptr resource, const char* name, Host& host) {
  host.report_heuristic(resource, name);
  if (!host.keep_heuristic(resource, name)) return;  // it keeps it and says it again
  try {
    resource->forget();
  } catch (const CORBA::Exception& e) {
    host.report_failure(true, resource, ZV_CORBA::describe_exception(e));
  } catch (...) {
  }
}

// Rolls back `which` of `resources`, all at once.
void roll_back(const Resources& resources, const std::vector<std::size_t>& which, Host& host) {
  host.phase(CosTransactions::StatusRollingBack);
  call_at_once(which, [&](std::size_t i) {
    CosTransactions::Resource_ptr r = resources[i];
    if (!host.may_call(r)) return;  // it rolls back by itself, never told to commit
    try {
      r->rollback();
    } catch (const CosTransactions::HeuristicCommit&) {
      heuristic(r, "HeuristicCommit", host);
    } catch (const CosTransactions::HeuristicMixed&) {
      heuristic(r, "HeuristicMixed", host);
    } catch (const CosTransactions::HeuristicHazard&) {
      heuristic(r, "HeuristicHazard", host);
    } catch (const CORBA::Exception& e) {
      host.report_failure(false, r, ZV_CORBA::describe_exception(e));
    } catch (...) {
      host.report_failure(false, r, "...");
    }
  });
}

std::vector<std::size_t> every(const Resources& resources) {
  std::vector<std::size_t> all(resources.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// The second phase of a decision to commit: commits `which`, all at once,
// sending again a commit that did not reach its resource; notes the end
// when `recorded` and every one has its decision.
Result commit_phase(const Resources& resources, const std::vector<std::size_t>& which,
                    bool recorded, Host& host) {
  Result result;
  result.decided_commit = true;
  host.phase(CosTransactions::StatusCommitting);
  enum class Done : unsigned char { kCommitted, kRolledBack, kMixed, kHazard, kUndelivered };
  std::vector<Done> done(resources.size(), Done::kHazard);
  call_at_once(which, [&](std::size_t i) {
    CosTransactions::Resource_ptr r = resources[i];
    auto reported = [&](const char* name, Done d) {
      done[i] = d;
      heuristic(r, name, host);
    };
    for (std::size_t attempt = 0;; ++attempt) {
      if (!host.may_call(r)) {
        done[i] = Done::kUndelivered;
        return;
      }
      try {
        r->commit();
        done[i] = Done::kCommitted;
        host.crash_point("after_commit");
      } catch (const CosTransactions::HeuristicCommit&) {
        reported("HeuristicCommit", Done::kCommitted);
      } catch (const CosTransactions::HeuristicRollback&) {
        reported("HeuristicRollback", Done::kRolledBack);
      } catch (const CosTransactions::HeuristicMixed&) {
        reported("HeuristicMixed", Done::kMixed);
      } catch (const CosTransactions::HeuristicHazard&) {
        reported("HeuristicHazard", Done::kHazard);
      } catch (const CORBA::TRANSACTION_ROLLEDBACK& e) {
        host.report_failure(true, r, ZV_CORBA::describe_exception(e));
        done[i] = Done::kRolledBack;
      } catch (const CORBA::SystemException& e) {
        if (worth_retrying(e) && attempt < std::size(kCommitRetryPauses)) {
          std::this_thread::sleep_for(kCommitRetryPauses[attempt]);
          continue;
        }
        host.report_failure(true, r, ZV_CORBA::describe_exception(e));
        // Nothing in the answer says that the resource has its outcome (a
        // restarted participant may not serve its objects yet): the
        // decision stays without its end and goes on being sent, so that
        // no participant that asks later is told of a rollback.
        done[i] = Done::kUndelivered;
      } catch (const CORBA::Exception& e) {
        host.report_failure(true, r, ZV_CORBA::describe_exception(e));
        done[i] = Done::kHazard;
      } catch (...) {
        host.report_failure(true, r, "...");
        done[i] = Done::kHazard;
      }
      return;
    }
  });

  bool committed = false, rolled_back = false, mixed = false, hazard = false, undelivered = false;
  for (std::size_t i : which) {
    switch (done[i]) {
      case Done::kCommitted: committed = true; break;
      case Done::kRolledBack: rolled_back = true; break;
      case Done::kMixed: mixed = true; break;
      case Done::kHazard: hazard = true; break;
      case Done::kUndelivered: undelivered = true; ++result.unreached; break;
    }
  }
  // A decision some resource has not heard yet stays without an end: the
  // host goes on sending it to those, and notes the end once they have it.
  if (recorded) {
    if (undelivered) {
      Resources rest;
      for (std::size_t i : which) {
        if (done[i] == Done::kUndelivered) rest.push_back(resources[i]);
      }
      host.deliver_later(rest);
    } else {
      host.crash_point("before_end_record");
      host.record_end();
    }
  }
  if (mixed || (committed && rolled_back)) {
    result.outcome = Outcome::kMixed;
  } else if (hazard || undelivered) {
    result.outcome = Outcome::kHazard;
  } else if (rolled_back) {
    result.outcome = Outcome::kRolledBack;
  } else {
    result.outcome = Outcome::kCommitted;
  }
  return result;
}

}  // namespace

ZV_OTS_Vesk_TwoPhaseCommit::Vote ZV_OTS_Vesk_TwoPhaseCommit::prepare(
    const Resources& resources, Host& host, std::vector<std::size_t>& prepared,
    std::string& failure) {
  enum class Said : unsigned char { kCommit, kRollback, kReadOnly, kFailed };
  std::vector<Said> votes(resources.size(), Said::kFailed);
  std::vector<std::string> why(resources.size());
  host.phase(CosTransactions::StatusPreparing);
  host.crash_point("before_prepare");
  call_at_once(every(resources), [&](std::size_t i) {
    CosTransactions::Resource_ptr r = resources[i];
    if (!host.may_call(r)) {
      why[i] = "not asked to prepare: the shut-down's deadline passed";
      return;
    }
    try {
      switch (r->prepare()) {
        case CosTransactions::VoteCommit:
          votes[i] = Said::kCommit;
          break;
        case CosTransactions::VoteReadOnly:
          votes[i] = Said::kReadOnly;
          break;
        default:
          votes[i] = Said::kRollback;
          why[i] = "voted to roll back";
          break;
      }
      host.crash_point("after_prepare");
    } catch (const CosTransactions::HeuristicMixed&) {
      host.report_heuristic(r, "HeuristicMixed");
      why[i] = "raised HeuristicMixed in prepare";
    } catch (const CosTransactions::HeuristicHazard&) {
      host.report_heuristic(r, "HeuristicHazard");
      why[i] = "raised HeuristicHazard in prepare";
    } catch (const CORBA::Exception& e) {
      why[i] = ZV_CORBA::describe_exception(e);
      host.report_failure(true, r, why[i]);
    } catch (...) {
      why[i] = "...";
      host.report_failure(true, r, why[i]);
    }
  });
  std::vector<std::size_t> undo;
  prepared.clear();
  failure.clear();
  for (std::size_t i = 0; i < votes.size(); ++i) {
    if (votes[i] == Said::kCommit) prepared.push_back(i);
    // A resource whose prepare failed may have prepared all the same.
    if (votes[i] == Said::kCommit || votes[i] == Said::kFailed) undo.push_back(i);
    if ((votes[i] == Said::kRollback || votes[i] == Said::kFailed) && failure.empty()) {
      failure = why[i];
    }
  }
  if (!failure.empty()) {
    roll_back(resources, undo, host);
    prepared.clear();
    return Vote::kRollback;
  }
  if (prepared.empty()) return Vote::kReadOnly;
  host.phase(CosTransactions::StatusPrepared);
  return Vote::kCommit;
}

ZV_OTS_Vesk_TwoPhaseCommit::Result ZV_OTS_Vesk_TwoPhaseCommit::complete_prepared(
    const Resources& prepared, bool commit, bool recorded, Host& host) {
  if (commit) return commit_phase(prepared, every(prepared), recorded, host);
  roll_back(prepared, every(prepared), host);
  if (recorded) host.record_end();
  return Result{};
}

namespace {

// What a last resource's commit_one_phase said.
enum class LastSaid { kCommitted, kRolledBack, kUnknown };

// Sends commit_one_phase to `last`; `what` says why when the answer is not
// a commit.
LastSaid commit_last(ZV_OTS_Vesk::LastResource_ptr last, Host& host, bool& reached,
                     std::string& what) {
  reached = true;
  if (!host.may_call(last)) {
    reached = false;
    what = "not asked to commit: the shut-down's deadline passed";
    return LastSaid::kRolledBack;
  }
  try {
    last->commit_one_phase();
    return LastSaid::kCommitted;
  } catch (const CORBA::TRANSACTION_ROLLEDBACK& e) {
    what = ZV_CORBA::describe_exception(e);
    return LastSaid::kRolledBack;
  } catch (const CORBA::SystemException& e) {
    what = ZV_CORBA::describe_exception(e);
    // Refused before it reached the resource (no connection): it did not
    // commit. Everything else may have reached it.
    reached = e.completed() != CORBA::COMPLETED_NO ||
              dynamic_cast<const CORBA::TRANSIENT*>(&e) == nullptr;
    return LastSaid::kUnknown;
  } catch (const CORBA::Exception& e) {
    // HeuristicHazard (the only user exception commit_one_phase raises):
    // the resource itself does not know yet.
    what = ZV_CORBA::describe_exception(e);
    return LastSaid::kUnknown;
  } catch (...) {
    what = "...";
    return LastSaid::kUnknown;
  }
}

// Tells `last` that its kept outcome is no longer needed; a failure only
// leaves it kept, and is reported.
void forget_last(ZV_OTS_Vesk::LastResource_ptr last, Host& host) {
  if (!host.may_call(last)) return;
  try {
    last->forget_outcome();
  } catch (const CORBA::Exception& e) {
    host.report_failure(true, last, ZV_CORBA::describe_exception(e));
  } catch (...) {
    host.report_failure(true, last, "...");
  }
}

void roll_back_last(ZV_OTS_Vesk::LastResource_ptr last, Host& host) {
  const Resources one{last};
  roll_back(one, {0}, host);
}

// The commit of `resources` with the last resource `last` (see the header).
Result commit_with_last(const Resources& resources, ZV_OTS_Vesk::LastResource_ptr last,
                        Host& host) {
  Result result;
  std::vector<std::size_t> prepared;
  ZV_OTS_Vesk_TwoPhaseCommit::Vote vote = ZV_OTS_Vesk_TwoPhaseCommit::Vote::kReadOnly;
  if (!resources.empty()) {
    vote = ZV_OTS_Vesk_TwoPhaseCommit::prepare(resources, host, prepared, result.failure);
  }
  if (vote == ZV_OTS_Vesk_TwoPhaseCommit::Vote::kRollback) {
    roll_back_last(last, host);
    return result;
  }
  std::string what;
  bool reached = true;
  if (vote == ZV_OTS_Vesk_TwoPhaseCommit::Vote::kReadOnly) {
    // Nobody else can disagree: the last resource alone decides, as a
    // single resource does, and nothing is recorded.
    host.phase(CosTransactions::StatusCommitting);
    switch (commit_last(last, host, reached, what)) {
      case LastSaid::kCommitted:
        forget_last(last, host);
        result.outcome = Outcome::kCommitted;
        return result;
      case LastSaid::kRolledBack:
        host.report_failure(true, last, what);
        result.failure = what;
        if (!reached) roll_back_last(last, host);
        return result;
      case LastSaid::kUnknown:
        host.report_failure(true, last, what);
        result.failure = what;
        if (!reached) {
          // It never got the commit: it rolls back, told so if it can be.
          roll_back_last(last, host);
          return result;
        }
        result.outcome = Outcome::kHazard;
        return result;
    }
  }

  Resources refs;
  for (std::size_t i : prepared) refs.push_back(resources[i]);
  host.crash_point("before_decision");
  switch (host.record_last(refs, last)) {
    case Host::Recorded::kDurable:
      break;
    case Host::Recorded::kNotWritten:
    case Host::Recorded::kInDoubt:
      // The last resource has not been told to commit, so a record found
      // after a restart learns from it that it rolled back: rolling back
      // now agrees with it either way.
      result.failure = "the decision to commit could not be made durable";
      result.not_durable = true;
      roll_back(resources, prepared, host);
      roll_back_last(last, host);
      return result;
  }
  host.crash_point("after_last_record");
  switch (commit_last(last, host, reached, what)) {
    case LastSaid::kCommitted:
      break;
    case LastSaid::kRolledBack:
      host.report_failure(true, last, what);
      result.failure = what;
      roll_back(resources, prepared, host);
      if (!reached) roll_back_last(last, host);
      host.record_end();
      forget_last(last, host);
      return result;
    case LastSaid::kUnknown:
      host.report_failure(true, last, what);
      result.failure = what;
      result.outcome = Outcome::kHazard;
      result.last_in_doubt = true;
      host.ask_last_later(refs, last, what);
      return result;
  }
  host.crash_point("after_last_commit");
  switch (host.record_commit(refs)) {
    case Host::Recorded::kDurable: {
      result = commit_phase(resources, prepared, true, host);
      forget_last(last, host);
      return result;
    }
    case Host::Recorded::kNotWritten:
    case Host::Recorded::kInDoubt:
      // Committed all the same: the last record is the decision. Without a
      // record of its own the end is not noted, and the last resource keeps
      // its outcome for the next start to ask.
      return commit_phase(resources, prepared, false, host);
  }
  return result;
}

}  // namespace

ZV_OTS_Vesk_TwoPhaseCommit::Result ZV_OTS_Vesk_TwoPhaseCommit::run(
    const Resources& resources, bool commit, Host& host, ZV_OTS_Vesk::LastResource_ptr last) {
  Result result;
  const bool has_last = !CORBA::is_nil(last);
  if (!commit) {
    roll_back(resources, every(resources), host);
    if (has_last) roll_back_last(last, host);
    return result;
  }
  if (has_last) return commit_with_last(resources, last, host);
  std::vector<std::size_t> prepared;
  switch (prepare(resources, host, prepared, result.failure)) {
    case Vote::kRollback:
      return result;
    case Vote::kReadOnly:
      result.outcome = Outcome::kCommitted;
      return result;
    case Vote::kCommit:
      break;
  }
  // One updating resource left: no one can disagree with it, so nothing is
  // recorded.
  const bool record = prepared.size() > 1;
  if (record) {
    Resources refs;
    for (std::size_t i : prepared) refs.push_back(resources[i]);
    host.crash_point("before_decision");
    switch (host.record_commit(refs)) {
      case Host::Recorded::kDurable:
        break;
      case Host::Recorded::kNotWritten:
        result.failure = "the decision to commit could not be made durable";
        result.not_durable = true;
        roll_back(resources, prepared, host);
        return result;
      case Host::Recorded::kInDoubt:
        // The decision may be on disk: a restart would commit. Until then
        // the prepared resources wait and ask.
        result.failure = "the decision to commit may or may not be durable";
        result.outcome = Outcome::kHazard;
        return result;
    }
  }
  return commit_phase(resources, prepared, record, host);
}
