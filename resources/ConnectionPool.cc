#include "resources/ConnectionPool.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/base/ZV_Mutex.h"
#include "platform/ots/ServiceTransaction.h"
#include "resources/LastTransactionResource.h"
#include "resources/LocalTransactionResource.h"
#include "resources/OutcomeTable.h"
#include "resources/PostgresBranches.h"
#include "resources/RecordedOutcome.h"
#include "resources/RecoveredBranch.h"

namespace ZV_Resources {

// What the pool and its resources share. A resource's `ended` callable
// holds a weak reference: a connection whose transaction ends after the
// pool is gone is simply closed.
struct ConnectionPool::State {
  State(Opener o, CosTransactions::Current_ptr c, PortableServer::POA_ptr p, Options opts)
      : open(std::move(o)),
        current(CosTransactions::Current::_duplicate(c)),
        poa(PortableServer::POA::_duplicate(p)),
        options(opts) {}

  const Opener open;
  const CosTransactions::Current_var current;
  const PortableServer::POA_var poa;
  const Options options;
  // Two-phase mode only (set at construction, then constant).
  std::shared_ptr<PostgresBranches> branches;
  // Last-resource mode only (set at construction, then constant).
  std::shared_ptr<const OutcomeTable> outcomes;

  // One transaction of this process that holds a connection.
  struct Enlisted {
    ZV_CORBA::CountedPtr<LocalTransactionResource> resource;
    std::shared_ptr<Connection> connection;
  };

  // Never held with a resource's lock, a database or CORBA call; guards the
  // fields below.
  mutable ZV_Mutex mutex;
  std::condition_variable_any returned;  // a connection came back; waited on with `mutex`
  std::deque<std::shared_ptr<Connection>> idle ZV_GUARDED_BY(mutex);
  std::size_t open_count ZV_GUARDED_BY(mutex) = 0;  // idle + borrowed + enlisted
  // By transaction name (its otid).
  std::map<std::string, Enlisted> enlisted ZV_GUARDED_BY(mutex);

  // An idle connection, or a new one while fewer than options.size are
  // open; waits up to options.wait. Throws TRANSIENT.
  std::shared_ptr<Connection> take() ZV_EXCLUDES(mutex) {
    {
      ZV_MutexUniqueLock lock(mutex);
      const bool got = returned.wait_for(lock, options.wait, [&]() ZV_REQUIRES(mutex) {
        return !idle.empty() || open_count < options.size;
      });
      if (!got) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      if (!idle.empty()) {
        std::shared_ptr<Connection> c = std::move(idle.front());
        idle.pop_front();
        return c;
      }
      ++open_count;
    }
    try {
      std::shared_ptr<Connection> c(open());
      if (!c) throw DatabaseError(DatabaseError::Kind::failed, "no connection");
      return c;
    } catch (...) {
      ZV_MutexLock lock(mutex);
      --open_count;
      returned.notify_one();
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
  }

  // Takes back a connection that was taken: idle again when usable.
  void give_back(std::shared_ptr<Connection> c) ZV_EXCLUDES(mutex) {
    const bool keep = c->usable();
    std::shared_ptr<Connection> closing;  // declared first: closed after the lock is gone
    ZV_MutexLock lock(mutex);
    if (keep) {
      idle.push_back(std::move(c));
    } else {
      --open_count;
      closing = std::move(c);
    }
    returned.notify_one();
  }
};

namespace {

// The resource's view of its connection.
LocalTransaction local_transaction(const std::shared_ptr<Connection>& c) {
  LocalTransaction t;
  t.begin = [c] { c->begin(); };
  t.commit = [c] { c->commit(); };
  t.rollback = [c] { c->rollback(); };
  t.interrupt = [c] { c->interrupt(); };
  return t;
}

}  // namespace

ConnectionPool::ConnectionPool(Opener open, CosTransactions::Current_ptr current,
                               PortableServer::POA_ptr poa, Options options)
    : m_state(std::make_shared<State>(open, current, poa, options)) {
  if (options.two_phase && options.last_resource) {
    throw std::invalid_argument("a pool's resources either prepare or are committed last");
  }
  if (options.last_resource) {
    auto table = std::make_shared<OutcomeTable>(open);
    table->create();
    m_state->outcomes = table;
    CORBA::Object_var obj = options.last_resource->orb->resolve_initial_references("POACurrent");
    PortableServer::Current_var poa_current = PortableServer::Current::_narrow(obj.in());
    ZV_CORBA::CountedPtr<RecordedOutcome> recorded =
        ZV_CORBA::adopt(new RecordedOutcome(m_state->outcomes, poa_current.in()));
    // The POA keeps its own reference; the servant holds the table weakly.
    options.last_resource->poa->set_servant(recorded.get());
    return;
  }
  if (!options.two_phase) return;
  m_state->branches = std::make_shared<PostgresBranches>(open, *options.two_phase, options.on_event);
  CORBA::Object_var obj = options.two_phase->orb->resolve_initial_references("POACurrent");
  PortableServer::Current_var poa_current = PortableServer::Current::_narrow(obj.in());
  ZV_CORBA::CountedPtr<RecoveredBranch> recovered =
      ZV_CORBA::adopt(new RecoveredBranch(m_state->branches, poa_current.in()));
  // The POA keeps its own reference, for as long as it lives; the servant
  // holds the branches weakly.
  options.two_phase->poa->set_servant(recovered.get());
  m_state->branches->start();
}

PortableServer::POA_ptr ConnectionPool::make_branch_poa(PortableServer::POA_ptr parent,
                                                        const char* name,
                                                        PortableServer::POAManager_ptr manager) {
  CORBA::PolicyList policies;
  policies.length(5);
  policies[0] = parent->create_lifespan_policy(PortableServer::PERSISTENT);
  policies[1] = parent->create_id_assignment_policy(PortableServer::USER_ID);
  policies[2] = parent->create_request_processing_policy(PortableServer::USE_DEFAULT_SERVANT);
  policies[3] = parent->create_servant_retention_policy(PortableServer::RETAIN);
  // A default servant needs it; the resources deactivate by object id.
  policies[4] = parent->create_id_uniqueness_policy(PortableServer::MULTIPLE_ID);
  PortableServer::POA_var poa = parent->create_POA(name, manager, policies);
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  return poa._retn();
}

ConnectionPool::ConnectionPool(Opener open, CosTransactions::Current_ptr current,
                               PortableServer::POA_ptr poa)
    : ConnectionPool(std::move(open), current, poa, Options{}) {}

ConnectionPool::~ConnectionPool() {
  std::map<std::string, State::Enlisted> enlisted;
  std::deque<std::shared_ptr<Connection>> idle;
  {
    ZV_MutexLock lock(m_state->mutex);
    enlisted.swap(m_state->enlisted);
    idle.swap(m_state->idle);
  }
  // The resources stay with their transactions; only the pool's
  // references go, with `enlisted`. The recovery scan ends with the pool.
  if (m_state->branches) m_state->branches->stop();
}

ConnectionPool::Lease ConnectionPool::join() {
  State& s = *m_state;
  CosTransactions::Control_var control = s.current->get_control();
  if (CORBA::is_nil(control.in())) throw CORBA::TRANSACTION_REQUIRED(0, CORBA::COMPLETED_NO);
  CosTransactions::Coordinator_var coordinator;
  CORBA::String_var name;
  std::optional<BranchName> branch;  // two-phase mode only
  std::optional<std::string> last;   // last-resource mode only
  try {
    coordinator = ZV_OTS::coordinator_of(control.in());
    if (CORBA::is_nil(coordinator.in())) throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
    name = coordinator->get_transaction_name();
    if (s.branches) {
      CosTransactions::PropagationContext_var context = coordinator->get_txcontext();
      branch = s.branches->name_for(context->current.otid);
      if (!branch) throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
    }
    if (s.outcomes) {
      CosTransactions::PropagationContext_var context = coordinator->get_txcontext();
      last = OutcomeTable::name_for(context->current.otid);
      if (!last) throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
    }
  } catch (const CosTransactions::Unavailable&) {
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  }
  const std::string key = name.in();

  for (;;) {
    ZV_CORBA::CountedPtr<LocalTransactionResource> resource;
    std::shared_ptr<Connection> connection;
    {
      ZV_MutexLock lock(s.mutex);
      auto found = s.enlisted.find(key);
      if (found != s.enlisted.end()) {
        resource = found->second.resource;
        connection = found->second.connection;
      }
    }
    if (resource) {
      // Later work in a transaction that has a connection here already.
      if (!resource->acquire()) throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
      return Lease(std::move(resource), std::move(connection), coordinator.in());
    }

    // The first work of the transaction in this process.
    connection = s.take();
    std::weak_ptr<State> weak = m_state;
    std::function<void(Outcome)> ended = [weak, key, connection](Outcome outcome) {
          std::shared_ptr<State> state = weak.lock();
          if (!state) return;
          // The pool's reference, dropped after the lock.
          ZV_CORBA::CountedPtr<LocalTransactionResource> dropped;
          {
            ZV_MutexLock lock(state->mutex);
            auto found = state->enlisted.find(key);
            if (found != state->enlisted.end() && found->second.connection == connection) {
              dropped = std::move(found->second.resource);
              state->enlisted.erase(found);
            }
          }
          if (outcome == Outcome::unknown) {
            // A connection that died in a commit is never reused.
            ZV_MutexLock lock(state->mutex);
            --state->open_count;
            state->returned.notify_one();
          } else {
            state->give_back(connection);
          }
          if (!dropped) return;  // a resource that never began (a race lost in join)
          dropped.reset();
          if (state->options.on_end) state->options.on_end(key, outcome);
        };
    if (last) {
      resource = ZV_CORBA::adopt<LocalTransactionResource>(new LastTransactionResource(
          OutcomeTable::transaction(connection, *last), std::move(ended), s.outcomes, *last));
    } else {
      resource = ZV_CORBA::adopt(new LocalTransactionResource(
          branch ? s.branches->transaction(connection, *branch) : local_transaction(connection),
          std::move(ended)));
    }
    resource->acquire();
    bool raced = false;
    {
      ZV_MutexLock lock(s.mutex);
      raced = s.enlisted.count(key) != 0;
      if (!raced) s.enlisted.emplace(key, State::Enlisted{resource, connection});  // the pool's
    }
    if (raced) {
      // Another request of the same transaction got here first: its
      // connection is the transaction's. This resource never began.
      resource->release();
      continue;  // the destructor gives the connection back
    }
    if (branch) {
      resource->start(s.options.two_phase->poa.in(), coordinator.in(), branch->gid());
    } else if (last) {
      resource->start(s.options.last_resource->poa.in(), coordinator.in(), *last);
    } else {
      resource->start(s.poa.in(), coordinator.in());
    }
    return Lease(std::move(resource), std::move(connection), coordinator.in());
  }
}

ConnectionPool::Borrowed ConnectionPool::borrow() { return Borrowed(m_state, m_state->take()); }

std::size_t ConnectionPool::open_count() const {
  ZV_MutexLock lock(m_state->mutex);
  return m_state->open_count;
}

std::size_t ConnectionPool::idle_count() const {
  ZV_MutexLock lock(m_state->mutex);
  return m_state->idle.size();
}

std::size_t ConnectionPool::transaction_count() const {
  ZV_MutexLock lock(m_state->mutex);
  return m_state->enlisted.size();
}

ConnectionPool::Lease::Lease(ZV_CORBA::CountedPtr<LocalTransactionResource> resource,
                             std::shared_ptr<Connection> connection,
                             CosTransactions::Coordinator_ptr coordinator)
    : m_resource(std::move(resource)),
      m_connection(std::move(connection)),
      m_coordinator(CosTransactions::Coordinator::_duplicate(coordinator)) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : m_resource(std::move(other.m_resource)),
      m_connection(std::move(other.m_connection)),
      m_coordinator(other.m_coordinator._retn()) {}

ConnectionPool::Lease::~Lease() {
  if (m_resource) m_resource->release();
}

void ConnectionPool::Lease::rollback_only() {
  m_resource->doom();
  try {
    m_coordinator->rollback_only();
  } catch (const CosTransactions::Inactive&) {
    // Completing or over already: the doomed resource rolls back anyway.
  } catch (const CORBA::SystemException&) {
    // The coordinator is unreachable; the same holds.
  }
}

void ConnectionPool::Lease::fail(const DatabaseError& error) {
  rollback_only();
  throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
}

ConnectionPool::Borrowed::Borrowed(std::shared_ptr<State> state,
                                   std::shared_ptr<Connection> connection)
    : m_state(std::move(state)), m_connection(std::move(connection)) {}

ConnectionPool::Borrowed::Borrowed(Borrowed&& other) noexcept
    : m_state(std::move(other.m_state)), m_connection(std::move(other.m_connection)) {}

ConnectionPool::Borrowed::~Borrowed() {
  if (m_state && m_connection) m_state->give_back(std::move(m_connection));
}

}  // namespace ZV_Resources
