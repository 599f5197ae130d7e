// The servants the driver hosts: the transactions' participants, which
// answer at once (the benchmark measures the service and the round trips,
// not the participants' work), and the target of the baseline's calls back.
#ifndef ZV_BENCH_BENCH_PARTICIPANTS_H
#define ZV_BENCH_BENCH_PARTICIPANTS_H

#include <CosTransactions.hh>
#include <ZV_Bench.hh>

#include <atomic>
#include <optional>

#include "bench/Timing.h"

namespace ZV_BenchDriver {

// A Resource that votes commit and does nothing on any outcome. Stateless:
// any number of threads may call it at once.
class BenchResource : public virtual POA_CosTransactions::Resource {
 public:
  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;
};

// A Resource whose rollback notes when it arrived (the first one), for a
// transaction that its time-out rolls back; every other operation does
// nothing. Any thread.
class RollbackClock : public virtual POA_CosTransactions::Resource {
 public:
  CosTransactions::Vote prepare() override;
  void rollback() override;
  void commit() override;
  void commit_one_phase() override;
  void forget() override;

  // When the first rollback arrived; nothing before it has.
  std::optional<Clock::time_point> rolled_back_at() const;

 private:
  std::atomic<Clock::rep> m_at{0};  // ticks of Clock since its epoch; 0: none yet
};

// A Synchronization that does nothing. Stateless.
class BenchSynchronization : public virtual POA_CosTransactions::Synchronization {
 public:
  void before_completion() override;
  void after_completion(CosTransactions::Status) override;
};

// The target of the baseline's calls back: ping() returns at once. Stateless.
class CallbackPing : public virtual POA_ZV_Bench::Pinger {
 public:
  void ping() override;
};

// The references of one client thread's participants; the _vars own them.
struct Participants {
  CosTransactions::Resource_var resource;
  CosTransactions::Synchronization_var synchronization;
};

}  // namespace ZV_BenchDriver

#endif
