// A batch of Resources, one per participant of one transaction, each
// counting the commits it takes: the recovery row's client process
// (bench_recovery_main.cc) hosts them and checks with them that every
// participant of every decision got its commit, and once.
//
// Each resource votes to commit. While the batch refuses commits, a commit
// raises TRANSIENT (COMPLETED_NO), as the coordinator sees a participant it
// cannot reach, and is not counted as taken. A rollback or a one-phase
// commit is never expected of them and is counted apart.
#ifndef ZV_BENCH_COMMIT_COUNTERS_H
#define ZV_BENCH_COMMIT_COUNTERS_H

#include <CosTransactions.hh>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "bench/Timing.h"

namespace ZV_BenchDriver {

class CommitCounters {
 public:
  // What the batch's servants count, shared with them (a servant may be
  // called until its POA lets it go, after the batch).
  struct Counts {
    std::atomic<bool> refusing{false};
    std::atomic<long> prepared{0};
    std::atomic<long> refused{0};
    std::atomic<long> reached{0};   // resources that have taken a commit
    std::atomic<long> repeated{0};  // commits a resource took beyond its first
    std::atomic<long> unexpected{0};
    std::atomic<Clock::rep> last_reached{0};  // Clock ticks of the latest first commit
  };

  // Activates `n` resources in `poa` (a root POA, active), which keeps the
  // servants. Main thread. Throws the ORB's exceptions.
  CommitCounters(PortableServer::POA_ptr poa, std::size_t n);
  // Deactivates them. Main thread.
  ~CommitCounters();
  CommitCounters(const CommitCounters&) = delete;
  CommitCounters& operator=(const CommitCounters&) = delete;

  std::size_t size() const { return m_resources.size(); }
  // Resource `i`'s reference; this object keeps it. Any thread.
  CosTransactions::Resource_ptr resource(std::size_t i) const { return m_resources.at(i).in(); }

  // From now on every commit is refused (true) or taken (false). Any thread.
  void refuse_commits(bool refuse) { m_counts->refusing = refuse; }

  // The counts so far. Any thread.
  const Counts& counts() const { return *m_counts; }
  // When the latest resource took its first commit (the epoch of Clock
  // when none has).
  Clock::time_point last_reached() const;

 private:
  PortableServer::POA_var m_poa;
  std::shared_ptr<Counts> m_counts;
  std::vector<CosTransactions::Resource_var> m_resources;
  std::vector<PortableServer::ObjectId> m_ids;
};

}  // namespace ZV_BenchDriver

#endif
