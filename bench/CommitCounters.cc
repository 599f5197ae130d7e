/*
 * Turns the calls made on a batch of participants into shared atomic counters. The constructor
 * activates one servant per participant and keeps its reference and object id. The servants write
 * to one Counts block, which the batch reads. Both sides hold that block by shared_ptr, so a call
 * that outlasts the batch still has somewhere to count.
 */
#include "bench/CommitCounters.h"

#include <utility>

namespace ZV_BenchDriver {

namespace {

// One participant: counts what it is asked into the batch's counts, and its
// own commits to tell a repeat from the first.
class CountingResource : public virtual POA_CosTransactions::Resource {
 public:
  explicit CountingResource(std::shared_ptr<CommitCounters::Counts> counts)
      : m_counts(std::move(counts)) {}

  CosTransactions::Vote prepare() override {
    ++m_counts->prepared;
    return CosTransactions::VoteCommit;
  }
  void rollback() override { ++m_counts->unexpected; }
  void commit() override {
    // Tested before m_commits is touched, so a refused try leaves the first commit still to come:
    // two refusals and then a success give refused 2, reached 1, repeated 0.
    if (m_counts->refusing) {
      ++m_counts->refused;
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
    if (m_commits.fetch_add(1) != 0) {
      ++m_counts->repeated;
      return;
    }
    // The time first, so that once `reached` counts every resource the
    // latest time is in.
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep seen = m_counts->last_reached.load();
    // A failed exchange reloads `seen`, so the loop ends once the stored time is at least `now`,
    // and a slower thread cannot put an earlier time back.
    while (seen < now && !m_counts->last_reached.compare_exchange_weak(seen, now)) {
    }
    ++m_counts->reached;
  }
  void commit_one_phase() override { ++m_counts->unexpected; }
  void forget() override {}

 private:
  const std::shared_ptr<CommitCounters::Counts> m_counts;
  std::atomic<long> m_commits{0};
};

}  // namespace

CommitCounters::CommitCounters(PortableServer::POA_ptr poa, std::size_t n)
    : m_poa(PortableServer::POA::_duplicate(poa)), m_counts(std::make_shared<Counts>()) {
  m_resources.reserve(n);
  m_ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PortableServer::Servant_var<CountingResource> servant = new CountingResource(m_counts);
    PortableServer::ObjectId_var id = m_poa->activate_object(servant.in());
    m_ids.push_back(id.in());
    CORBA::Object_var obj = m_poa->id_to_reference(id.in());
    m_resources.push_back(CosTransactions::Resource::_narrow(obj.in()));
  }
}

CommitCounters::~CommitCounters() {
  m_resources.clear();
  for (const PortableServer::ObjectId& id : m_ids) {
    // An exception leaving a destructor would end the process, and one failed deactivation must
    // not cost the remaining ids their turn.
    try {
      m_poa->deactivate_object(id);
    } catch (...) {
    }
  }
}

Clock::time_point CommitCounters::last_reached() const {
  return Clock::time_point(Clock::duration(m_counts->last_reached.load()));
}

}  // namespace ZV_BenchDriver
