/*
 * Follows one transaction from its creation to its end and gives the watch one classified outcome
 * for it. begin() attaches the record to a watch; the calls that follow store small facts (state,
 * last request, heuristic name, rollback mark), which ended() turns into outcome, cause and
 * reason. ended() and discarded() both claim m_done, so the first one reports and the other
 * returns. Without a watch, no outcome is reported.
 */
#include "watch/WatchedTransaction.h"

#include "watch/TransactionWatch.h"

namespace W = ZV_OTS_Vesk_Watch;

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A record destroyed before ended() ran is still reported, as a failed rollback; after ended()
// this does nothing.
ZV_OTS_Vesk_WatchedTransaction::~ZV_OTS_Vesk_WatchedTransaction() { discarded(); }

void ZV_OTS_Vesk_WatchedTransaction::begin(ZV_OTS_Vesk_TransactionWatch* watch,
                                           const CosTransactions::otid_t& otid,
                                           CORBA::ULong timeout_seconds, bool imported) {
  if (!watch || m_watch) return;
  // Only the address is kept, so the otid must stay alive and unchanged while the watch can reach
  // this record.
  m_otid = &otid;
  m_created = std::chrono::steady_clock::now();
  m_timeout_seconds = timeout_seconds;
  m_imported = imported;
  m_watch = watch;
  // Listed last, so that the watch finds the fields above already set.
  watch->list(this);
}

void ZV_OTS_Vesk_WatchedTransaction::resource_registered() {
  m_has_resource.store(true, std::memory_order_relaxed);
}

void ZV_OTS_Vesk_WatchedTransaction::synchronization_registered() {
  m_synchronizations.fetch_add(1, std::memory_order_relaxed);
}

void ZV_OTS_Vesk_WatchedTransaction::refused(W::Refusal reason) {
  if (m_watch) m_watch->count_refusal(reason);
}

void ZV_OTS_Vesk_WatchedTransaction::marked_rollback_only() {
  m_marked_before_completion = true;
  m_state.store(State::marked_rollback, std::memory_order_relaxed);
}

// A later call replaces the request: prepare followed by rollback ends with cause call, not
// failure. Requests other than commit and prepare, time-outs included, show as rolling back.
void ZV_OTS_Vesk_WatchedTransaction::completion_began(Request request) {
  m_request = request;
  State state = State::rolling_back;
  if (request == Request::commit) state = State::committing;
  if (request == Request::prepare) state = State::preparing;
  m_state.store(state, std::memory_order_relaxed);
  if (m_watch) m_completing_since_ns.store(steady_ns(), std::memory_order_relaxed);
}

void ZV_OTS_Vesk_WatchedTransaction::prepared() {
  m_state.store(State::prepared, std::memory_order_relaxed);
  m_completing_since_ns.store(0, std::memory_order_relaxed);
}

void ZV_OTS_Vesk_WatchedTransaction::heuristic(const char* name) {
  // Keeps the pointer, not the text, so `name` must stay valid until ended() copies it. A later
  // report replaces an earlier one.
  m_heuristic.store(name, std::memory_order_release);
}

void ZV_OTS_Vesk_WatchedTransaction::ended(CosTransactions::Status final_status,
                                           bool commit_decided, const std::string& unknown_why) {
  if (!m_watch || m_done.exchange(true, std::memory_order_acq_rel)) return;
  W::Outcome outcome = W::Outcome::rolled_back;
  W::RollbackCause cause = W::RollbackCause::none;
  std::string why;
  // Tested first, so a heuristic report wins even over StatusCommitted.
  if (const char* heuristic = m_heuristic.load(std::memory_order_acquire)) {
    outcome = W::Outcome::heuristic;
    why = heuristic;
  } else if (final_status == CosTransactions::StatusUnknown) {
    outcome = W::Outcome::unknown;
    why = unknown_why.empty() ? "the resource did not say" : unknown_why;
  } else if (final_status == CosTransactions::StatusCommitted) {
    outcome = W::Outcome::committed;
  } else {
    switch (m_request) {
      case Request::timeout:
        cause = W::RollbackCause::timeout;
        why = "time-out";
        break;
      case Request::rollback:
        cause = W::RollbackCause::call;
        why = "rollback requested";
        break;
      default:
        cause = W::RollbackCause::failure;
        // The mark is tested before commit_decided, so a marked transaction gives the mark as its
        // reason whichever way the decision went.
        if (m_marked_before_completion) {
          why = "marked rollback-only";
        } else if (!commit_decided) {
          why = m_request == Request::prepare ? "before_completion failed: voted rollback"
                                              : "before_completion failed";
        } else {
          why = "the resource rolled back";
        }
        break;
    }
  }
  m_watch->end(this, outcome, cause, std::move(why));
}

void ZV_OTS_Vesk_WatchedTransaction::discarded() {
  if (!m_watch || m_done.exchange(true, std::memory_order_acq_rel)) return;
  m_watch->end(this, W::Outcome::rolled_back, W::RollbackCause::failure,
               "discarded without a completion");
}
