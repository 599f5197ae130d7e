/*
 * Supplies bodies without work; prepare() votes commit and not read-only, so the resource stays in
 * the second phase and gets its commit call.
 */
#include "bench/BenchParticipants.h"

namespace ZV_BenchDriver {

CosTransactions::Vote BenchResource::prepare() { return CosTransactions::VoteCommit; }
void BenchResource::rollback() {}
void BenchResource::commit() {}
void BenchResource::commit_one_phase() {}
void BenchResource::forget() {}

void BenchSynchronization::before_completion() {}
void BenchSynchronization::after_completion(CosTransactions::Status) {}

void CallbackPing::ping() {}

}  // namespace ZV_BenchDriver
