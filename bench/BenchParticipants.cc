/*
 * Servant operations that return at once; only the clock resource keeps state, an atomic time that
 * rollback() writes and rolled_back_at() reads.
 */
#include "bench/BenchParticipants.h"

namespace ZV_BenchDriver {

CosTransactions::Vote BenchResource::prepare() { return CosTransactions::VoteCommit; }
void BenchResource::rollback() {}
void BenchResource::commit() {}
void BenchResource::commit_one_phase() {}
void BenchResource::forget() {}

CosTransactions::Vote RollbackClock::prepare() { return CosTransactions::VoteRollback; }
void RollbackClock::rollback() {
  Clock::rep none = 0;
  // The exchange succeeds only while m_at is still 0, so a repeated or concurrent rollback leaves
  // the first time in place.
  m_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
}
void RollbackClock::commit() {}
void RollbackClock::commit_one_phase() {}
void RollbackClock::forget() {}

std::optional<Clock::time_point> RollbackClock::rolled_back_at() const {
  const Clock::rep at = m_at.load();
  if (at == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

void BenchSynchronization::before_completion() {}
void BenchSynchronization::after_completion(CosTransactions::Status) {}

void CallbackPing::ping() {}

}  // namespace ZV_BenchDriver
