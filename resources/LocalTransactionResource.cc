#include "resources/LocalTransactionResource.h"

#include "resources/DatabaseError.h"

namespace ZV_Resources {

namespace {

CORBA::TRANSACTION_ROLLEDBACK rolled_back() {
  return CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_YES);
}

}  // namespace

LocalTransactionResource::LocalTransactionResource(LocalTransaction transaction,
                                                   std::function<void(Outcome)> ended)
    : m_two_phase(static_cast<bool>(transaction.prepare)),
      m_transaction(std::move(transaction)),
      m_ended(std::move(ended)) {}

LocalTransactionResource::~LocalTransactionResource() {
  // Still active when the last reference goes: the POA let go of it
  // without a completion (its ORB ended first). Nothing may stay begun.
  bool begun = false;
  bool prepared = false;
  {
    ZV_MutexLock lock(m_mutex);
    begun = m_state == State::active;
    // A prepared transaction stays prepared: only its coordinator's word
    // (or the recovery scan) ends it. Its connection is not reused.
    prepared = m_state == State::prepared;
    if (m_state == State::fresh || m_state == State::active) m_state = State::completing;
  }
  if (begun && m_transaction.rollback) {
    try {
      m_transaction.rollback();
    } catch (...) {
    }
  }
  if (m_ended) {
    auto ended = std::move(m_ended);
    try {
      ended(prepared ? Outcome::unknown : Outcome::rolled_back);
    } catch (...) {
    }
  }
}

void LocalTransactionResource::wait_completion(ZV_MutexUniqueLock& lock) {
  m_changed.wait(lock, [&]() ZV_REQUIRES(m_mutex) { return m_state != State::completing; });
}

bool LocalTransactionResource::acquire() {
  ZV_MutexUniqueLock lock(m_mutex);
  m_changed.wait(lock, [&]() ZV_REQUIRES(m_mutex) {
    return !m_held || (m_state != State::fresh && m_state != State::active);
  });
  if ((m_state != State::fresh && m_state != State::active) || m_doomed) return false;
  m_held = true;
  return true;
}

void LocalTransactionResource::release() {
  {
    ZV_MutexUniqueLock lock(m_mutex);
    // The connection goes back to its pool once the transaction ends: not
    // while an interrupt is still on its way to it.
    wait_interrupts(lock);
    m_held = false;
    if (!m_rollback_pending || m_state != State::active) {
      m_changed.notify_all();
      return;
    }
    m_state = State::completing;
  }
  roll_back_and_end();
}

void LocalTransactionResource::doom() {
  ZV_MutexLock lock(m_mutex);
  m_doomed = true;
}

void LocalTransactionResource::start(PortableServer::POA_ptr poa,
                                     CosTransactions::Coordinator_ptr coordinator,
                                     const std::string& object_id) {
  try {
    if (m_transaction.begin) m_transaction.begin();
  } catch (...) {
    {
      ZV_MutexLock lock(m_mutex);
      m_state = State::completing;
      m_held = false;
    }
    end(Outcome::rolled_back);
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  {
    ZV_MutexLock lock(m_mutex);
    m_state = State::active;
  }
  // A failure from here on: the hold is given up and the rollback done
  // as a completion would do it.
  auto give_up = [&] {
    bool ending = false;
    {
      ZV_MutexUniqueLock lock(m_mutex);
      wait_interrupts(lock);
      m_held = false;
      ending = m_state == State::active;  // else a completion came first
      if (ending) m_state = State::completing;
    }
    if (ending) roll_back_and_end();
  };
  CosTransactions::RecoveryCoordinator_var rc;
  try {
    m_poa = PortableServer::POA::_duplicate(poa);
    PortableServer::ObjectId_var id;
    if (object_id.empty()) {
      id = m_poa->activate_object(this);
    } else {
      id = PortableServer::string_to_ObjectId(object_id.c_str());
      m_poa->activate_object_with_id(id.in(), this);
    }
    m_id = id.in();
    CORBA::Object_var obj = m_poa->id_to_reference(id.in());
    CosTransactions::Resource_var self = CosTransactions::Resource::_narrow(obj.in());
    rc = coordinator->register_resource(self.in());
  } catch (const CosTransactions::Inactive&) {
    give_up();
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::OBJECT_NOT_EXIST&) {
    give_up();
    throw CORBA::TRANSACTION_ROLLEDBACK(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::TRANSACTION_ROLLEDBACK&) {
    give_up();
    throw;
  } catch (...) {
    give_up();
    throw;
  }
  if (m_transaction.registered) {
    try {
      m_transaction.registered(rc.in());
    } catch (...) {
      // The database could not record the branch or begin: this resource
      // ends rolled back (a later prepare votes so).
      give_up();
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
  }
}

void LocalTransactionResource::interrupt_holder() {
  if (!m_transaction.interrupt) return;
  // A copy: past the holder's bounded wait the transaction may end and
  // drop its callables while this one still runs. The copy keeps what it
  // captured (the connection) alive until it returns.
  std::function<void()> interrupt = m_transaction.interrupt;
  ++m_interrupts;
  {
    // Interrupting may be a slow network call (PostgreSQL opens a new
    // connection to send it): not under the lock.
    ZV_MutexUnlock unlocked(m_mutex);
    try {
      interrupt();
    } catch (...) {
    }
    interrupt = nullptr;  // what it holds goes without the lock, too
  }
  --m_interrupts;
  m_changed.notify_all();
}

void LocalTransactionResource::wait_interrupts(ZV_MutexUniqueLock& lock) {
  m_changed.wait_for(lock, interrupt_wait, [&]() ZV_REQUIRES(m_mutex) { return m_interrupts == 0; });
}

void LocalTransactionResource::roll_back_and_end() {
  try {
    m_transaction.rollback();
  } catch (...) {
    // The database drops what a lost connection had begun; a connection
    // left in doubt reports itself unusable to its pool.
  }
  end(Outcome::rolled_back);
}

void LocalTransactionResource::end(Outcome outcome) {
  std::function<void(Outcome)> ended;
  {
    ZV_MutexLock lock(m_mutex);
    m_state = outcome == Outcome::committed     ? State::committed
              : outcome == Outcome::rolled_back ? State::rolled_back
                                                : State::unknown;
    ended = std::move(m_ended);
    m_ended = nullptr;
    m_changed.notify_all();
  }
  // The callables hold the connection: none of them is called any more.
  m_transaction = LocalTransaction{};
  if (ended) {
    try {
      ended(outcome);
    } catch (...) {
    }
  }
  if (outcome != Outcome::unknown) deactivate();
}

void LocalTransactionResource::deactivate() {
  if (CORBA::is_nil(m_poa.in()) || !m_id) return;  // never activated
  try {
    m_poa->deactivate_object(*m_id);
  } catch (const CORBA::Exception&) {
    // Deactivated already, or the POA is going away with it.
  }
}

LocalTransactionResource::Progress LocalTransactionResource::progress() {
  ZV_MutexLock lock(m_mutex);
  switch (m_state) {
    case State::fresh:
    case State::active:
      return Progress::open;
    case State::completing:
    case State::prepared:
      return Progress::completing;
    case State::committed:
      return Progress::committed;
    case State::rolled_back:
    case State::heuristic_rollback:
      return Progress::rolled_back;
    case State::unknown:
      break;
  }
  return Progress::unknown;
}

void LocalTransactionResource::commit_one_phase() {
  bool prepared = false;
  bool held = false;
  bool doomed = false;
  {
    ZV_MutexUniqueLock lock(m_mutex);
    wait_completion(lock);
    switch (m_state) {
      case State::committed:
        return;
      case State::rolled_back:
      case State::fresh:
        throw rolled_back();
      case State::unknown:
      case State::heuristic_rollback:
        throw CosTransactions::HeuristicHazard();
      default:
        break;
    }
    if (m_state == State::prepared) {
      m_state = State::completing;
      prepared = true;
    }
    held = m_held;
    doomed = m_doomed;
    if (prepared) {
      // Asked again after a prepare: the prepared transaction commits.
    } else if (held) {
      // A servant still works in the transaction: that work is not done,
      // so it is not committed. The holder rolls back when it lets go.
      m_doomed = m_rollback_pending = true;
      interrupt_holder();
    } else {
      m_state = State::completing;
    }
  }
  if (prepared) {
    try {
      complete_prepared(m_transaction.commit_prepared, Outcome::committed);
    } catch (const CosTransactions::HeuristicRollback&) {
      throw rolled_back();
    }
    return;
  }
  if (held) throw rolled_back();
  if (doomed) {
    roll_back_and_end();
    throw rolled_back();
  }
  try {
    m_transaction.commit();
  } catch (const DatabaseError& e) {
    if (e.kind() == DatabaseError::Kind::outcome_unknown) {
      end(Outcome::unknown);
      throw CosTransactions::HeuristicHazard();
    }
    // Refused: nothing was kept. Some databases (SQLite) leave the
    // transaction open after a refused COMMIT; the rollback closes it.
    roll_back_and_end();
    throw rolled_back();
  } catch (...) {
    // A commit callable that fails some other way: whether it committed
    // cannot be told.
    end(Outcome::unknown);
    throw CosTransactions::HeuristicHazard();
  }
  end(Outcome::committed);
}

void LocalTransactionResource::rollback() {
  bool prepared = false;
  bool held = false;
  {
    ZV_MutexUniqueLock lock(m_mutex);
    wait_completion(lock);
    switch (m_state) {
      case State::committed:
        throw CosTransactions::HeuristicCommit();
      case State::rolled_back:
      case State::fresh:
      case State::heuristic_rollback:
        return;
      case State::unknown:
        throw CosTransactions::HeuristicHazard();
      case State::prepared:
        m_state = State::completing;
        prepared = true;
        break;
      default:
        break;
    }
    // A prepared transaction is ended below, without the lock; no servant
    // holds it (a holder at prepare made it vote to roll back).
    held = !prepared && m_held;
    if (held) {
      // Not waiting for the servant: its statement is interrupted and its
      // release rolls back.
      m_doomed = m_rollback_pending = true;
      interrupt_holder();
    } else {
      m_state = State::completing;
    }
  }
  if (prepared) {
    complete_prepared(m_transaction.rollback_prepared, Outcome::rolled_back);
    return;
  }
  if (held) return;
  roll_back_and_end();
}

CosTransactions::Vote LocalTransactionResource::prepare() {
  if (!m_two_phase) {
    {
      ZV_MutexLock lock(m_mutex);
      if (m_state == State::committed) throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
      if (m_state == State::unknown) throw CosTransactions::HeuristicHazard();
    }
    rollback();
    return CosTransactions::VoteRollback;
  }
  bool held = false;
  bool doomed = false;
  {
    ZV_MutexUniqueLock lock(m_mutex);
    wait_completion(lock);
    switch (m_state) {
      case State::committed:
        throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
      case State::unknown:
      case State::heuristic_rollback:
        throw CosTransactions::HeuristicHazard();
      case State::prepared:
        return CosTransactions::VoteCommit;
      case State::rolled_back:
      case State::fresh:
        return CosTransactions::VoteRollback;
      default:
        break;
    }
    held = m_held;
    doomed = m_doomed;
    if (held) {
      // Work still in flight cannot be promised: it rolls back when the
      // holder lets go.
      m_doomed = m_rollback_pending = true;
      interrupt_holder();
    } else {
      m_state = State::completing;
    }
  }
  if (held) return CosTransactions::VoteRollback;
  if (doomed) {
    roll_back_and_end();
    return CosTransactions::VoteRollback;
  }
  CosTransactions::Vote vote = CosTransactions::VoteRollback;
  try {
    vote = m_transaction.prepare();
  } catch (...) {
    vote = CosTransactions::VoteRollback;
  }
  switch (vote) {
    case CosTransactions::VoteCommit: {
      ZV_MutexLock lock(m_mutex);
      m_state = State::prepared;
      m_changed.notify_all();
      return vote;
    }
    case CosTransactions::VoteReadOnly:
      end(Outcome::committed);
      return vote;
    default:
      roll_back_and_end();
      return CosTransactions::VoteRollback;
  }
}

void LocalTransactionResource::complete_prepared(const std::function<void()>& callable,
                                                 Outcome outcome) {
  try {
    callable();
  } catch (const CosTransactions::HeuristicRollback&) {
    end(Outcome::unknown);
    {
      ZV_MutexLock lock(m_mutex);
      m_state = State::heuristic_rollback;
    }
    if (outcome == Outcome::rolled_back) return;  // what was asked
    throw;
  } catch (const CosTransactions::HeuristicCommit&) {
    end(Outcome::committed);
    if (outcome == Outcome::committed) return;
    throw;
  } catch (const CORBA::SystemException&) {
    // The database could not be reached: still prepared, for a retry.
    ZV_MutexLock lock(m_mutex);
    m_state = State::prepared;
    m_changed.notify_all();
    throw;
  } catch (...) {
    end(Outcome::unknown);
    throw CosTransactions::HeuristicHazard();
  }
  end(outcome);
}

void LocalTransactionResource::commit() {
  if (!m_two_phase) {
    // Never prepared: prepare always votes to roll back.
    throw CosTransactions::NotPrepared();
  }
  {
    ZV_MutexUniqueLock lock(m_mutex);
    wait_completion(lock);
    switch (m_state) {
      case State::prepared:
        m_state = State::completing;
        break;
      case State::committed:
        return;
      case State::unknown:
        throw CosTransactions::HeuristicHazard();
      case State::heuristic_rollback:
        throw CosTransactions::HeuristicRollback();
      default:
        throw CosTransactions::NotPrepared();
    }
  }
  complete_prepared(m_transaction.commit_prepared, Outcome::committed);
}

void LocalTransactionResource::forget() {
  {
    ZV_MutexLock lock(m_mutex);
    if ((m_state != State::unknown && m_state != State::heuristic_rollback) || m_forgotten) return;
    m_forgotten = true;
  }
  deactivate();
}

}  // namespace ZV_Resources
