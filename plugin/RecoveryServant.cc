/*
 * Answers recovery calls by working out from the request's object id which transaction is meant,
 * then asking the hooks what is known of it. A request enters through _dispatch, which counts it
 * under m_mutex, and dispatch_operation hands it to the skeleton of the matching interface. The
 * operation then rebuilds the log key with key_of and turns what the outcome, vote or complete
 * hook says into a status, a vote or an exception. The hooks must stay usable until detach()
 * returns, since it refuses new requests and waits for the counted ones.
 */
#include "plugin/RecoveryServant.h"

#include <omniORB4/callHandle.h>

#include <cstring>

#include "platform/base/ZV_KeyedTag.h"
#include "platform/orb/MinorCodeNames.h"
#include "service/Vocabulary.h"

namespace {

// Appends v with its highest byte first, whatever the host's byte order: 0x5A56454B becomes the
// bytes 5A 56 45 4B. Keys are compared as strings, so both the width and the order matter.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool is(const char* op, const char* name) { return std::strcmp(op, name) == 0; }

}  // namespace

ZV_OTS_Vesk_RecoveryServant::ZV_OTS_Vesk_RecoveryServant(CORBA::ORB_ptr orb, CORBA::Long format_id,
                                                         CORBA::Long bqual_length, Hooks hooks)
    : m_orb(CORBA::ORB::_duplicate(orb)),
      m_format_id(format_id),
      m_bqual_length(bqual_length),
      m_hooks(std::move(hooks)) {}

// The last kSize bytes of an id are a tag computed over the bytes before it, and nothing else in
// the id is looked at until the tag matches. A created transaction's id holds just its tid, so the
// two numbers that begin an otid are put in front; an imported one already carries them. kind
// stays kNone on each early return.
std::string ZV_OTS_Vesk_RecoveryServant::key_of(const PortableServer::ObjectId& oid,
                                                CORBA::Long format_id, CORBA::Long bqual_length,
                                                Kind& kind) {
  kind = Kind::kNone;
  const CORBA::ULong n = oid.length();
  // Without this check the unsigned subtraction below would wrap round for a short id.
  if (n < ZV_KeyedTag::kSize) return {};
  const CORBA::ULong identity = n - static_cast<CORBA::ULong>(ZV_KeyedTag::kSize);
  const CORBA::Octet* id = oid.get_buffer();
  unsigned char tag[ZV_KeyedTag::kSize];
  ZV_KeyedTag::compute(id, identity, tag);
  if (std::memcmp(tag, id + identity, ZV_KeyedTag::kSize) != 0) return {};
  const char* text = reinterpret_cast<const char*>(id);
  if (identity >= 3 && text[0] == 'I') {
    // "IT." or "IR." (or "+" and a serial): an imported transaction or its
    // interposed resource, whose key is the whole otid that follows.
    if ((text[1] != 'T' && text[1] != 'R') || (text[2] != '.' && text[2] != '+')) return {};
    // With "+" an 8-byte serial follows the three-letter prefix, so the otid starts at 11,
    // otherwise at 3. It needs at least 8 bytes for its two 32-bit numbers, which makes the
    // shortest identity 19 or 11 bytes.
    const CORBA::ULong start = text[2] == '+' ? 3 + 8 : 3;
    if (identity < start + 8) return {};
    kind = text[1] == 'T' ? Kind::kImported : Kind::kInterposed;
    return std::string(text + start, identity - start);
  }
  std::string key;
  put32(key, static_cast<std::uint32_t>(format_id));
  put32(key, static_cast<std::uint32_t>(bqual_length));
  key.append(text, identity);
  kind = Kind::kCreated;
  return key;
}

// One servant stands for many objects, so the id has to come from the POA's current, which has one
// only on a thread that is serving a request.
std::string ZV_OTS_Vesk_RecoveryServant::current_key(Kind& kind) {
  CORBA::Object_var obj = m_orb->resolve_initial_references("POACurrent");
  PortableServer::Current_var current = PortableServer::Current::_narrow(obj.in());
  PortableServer::ObjectId_var oid = current->get_object_id();
  return key_of(oid.in(), m_format_id, m_bqual_length, kind);
}

std::string ZV_OTS_Vesk_RecoveryServant::interposed_key() {
  Kind kind = Kind::kNone;
  std::string key = current_key(kind);
  if (kind != Kind::kInterposed) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  return key;
}

CosTransactions::Status ZV_OTS_Vesk_RecoveryServant::replay_completion(CosTransactions::Resource_ptr) {
  Kind kind = Kind::kNone;
  const std::string key = current_key(kind);
  switch (kind) {
    case Kind::kNone:
    case Kind::kInterposed:
      throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    case Kind::kImported:
      // Told to commit by its superior, and still passing it on (its own
      // decision now, in the log).
      if (m_hooks.outcome(key) == CosTransactions::StatusCommitted) {
        return CosTransactions::StatusCommitted;
      }
      switch (m_hooks.vote(key)) {
        case ZV_OTS_Vesk_SubordinateRecovery::Known::kUndecided:
          return CosTransactions::StatusUnknown;  // its superior decides
        case ZV_OTS_Vesk_SubordinateRecovery::Known::kCommit:
          return CosTransactions::StatusCommitted;
        case ZV_OTS_Vesk_SubordinateRecovery::Known::kRollback:
        case ZV_OTS_Vesk_SubordinateRecovery::Known::kNotHere:
          return CosTransactions::StatusRolledBack;
      }
      return CosTransactions::StatusUnknown;
    case Kind::kCreated:
      break;
  }
  switch (m_hooks.outcome(key)) {
    case CosTransactions::StatusCommitted:
      // A participant that asks has not had its commit yet, so the re-driver is woken rather than
      // left to its next turn.
      m_hooks.wake();
      return CosTransactions::StatusCommitted;
    case CosTransactions::StatusUnknown:
      return CosTransactions::StatusUnknown;
    default:
      return CosTransactions::StatusRolledBack;
  }
}

// Shared by rollback, commit and commit_one_phase. The hook does the work and its result is
// translated here into what the superior may be told; a plain return means that the outcome asked
// for is the one the participants have.
void ZV_OTS_Vesk_RecoveryServant::complete(bool commit, bool one_phase) {
  using Completed = ZV_OTS_Vesk_SubordinateRecovery::Completed;
  switch (m_hooks.complete(interposed_key(), commit)) {
    case Completed::kDone:
      return;
    case Completed::kNotHere:
      // No vote left to finish, but a decision to commit that this service
      // took over from its superior and is still passing on.
      if (m_hooks.outcome(interposed_key()) == CosTransactions::StatusCommitted) {
        if (commit) return;
        throw CosTransactions::HeuristicCommit();
      }
      throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    case Completed::kConflict:
      // The participants have (or are getting) the other outcome.
      if (!commit) throw CosTransactions::HeuristicCommit();
      // commit_one_phase does not declare HeuristicRollback in the OTS interface, so the conflict
      // is reported as a system exception, which any operation may raise.
      if (one_phase) {
        throw CORBA::TRANSACTION_ROLLEDBACK(ZV_OTS_Vesk_Minor::COMMIT_FAILED, CORBA::COMPLETED_YES);
      }
      throw CosTransactions::HeuristicRollback();
    case Completed::kUnreached:
    case Completed::kBusy:
      // The outcome is kept and told again; the superior asks again.
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_MAYBE);
  }
}

CosTransactions::Vote ZV_OTS_Vesk_RecoveryServant::prepare() {
  if (m_hooks.vote(interposed_key()) == ZV_OTS_Vesk_SubordinateRecovery::Known::kNotHere) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  }
  // Nothing is prepared again: the vote is already recorded, and repeating it lets a superior that
  // lost the first answer carry on.
  return CosTransactions::VoteCommit;
}

void ZV_OTS_Vesk_RecoveryServant::rollback() { complete(false, false); }
void ZV_OTS_Vesk_RecoveryServant::commit() { complete(true, false); }
void ZV_OTS_Vesk_RecoveryServant::commit_one_phase() { complete(true, true); }

void ZV_OTS_Vesk_RecoveryServant::forget() {
  if (m_hooks.vote(interposed_key()) == ZV_OTS_Vesk_SubordinateRecovery::Known::kNotHere) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  }
}

void ZV_OTS_Vesk_RecoveryServant::detach() {
  ZV_MutexUniqueLock lock(m_mutex);
  // Set before the wait, so that no new request can enter and the count can only fall. A request's
  // own thread would wait here for itself.
  m_detached = true;
  m_idle.wait(lock, [this]() ZV_REQUIRES(m_mutex) { return m_requests == 0; });
}

CORBA::Boolean ZV_OTS_Vesk_RecoveryServant::_dispatch(omniCallHandle& handle) {
  {
    // The test and the count share one lock: a request is either refused or seen by detach(),
    // never missed in between.
    ZV_MutexLock lock(m_mutex);
    if (m_detached) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    ++m_requests;
  }
  // A destructor does the counting down because operations often leave by an exception; a missed
  // decrement would block detach() for ever.
  struct Leave {
    ZV_OTS_Vesk_RecoveryServant& s;
    ~Leave() {
      ZV_MutexLock lock(s.m_mutex);
      if (--s.m_requests == 0) s.m_idle.notify_all();
    }
  } leave{*this};
  return dispatch_operation(handle);
}

CORBA::Boolean ZV_OTS_Vesk_RecoveryServant::dispatch_operation(omniCallHandle& handle) {
  const char* op = handle.operation_name();
  if (is(op, "replay_completion")) {
    return POA_CosTransactions::RecoveryCoordinator::_dispatch(handle);
  }
  // Both skeletons are bases of this class, so the operation name decides which one unpacks the
  // call.
  if (is(op, "prepare") || is(op, "rollback") || is(op, "commit") || is(op, "commit_one_phase") ||
      is(op, "forget")) {
    return POA_CosTransactions::Resource::_dispatch(handle);
  }
  if (is(op, "_non_existent") || is(op, "_not_existent")) {
    return POA_CosTransactions::RecoveryCoordinator::_dispatch(handle);
  }
  throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
}

// As omniORB's skeletons answer, for both interfaces (the skeletons' own
// are private).
void* ZV_OTS_Vesk_RecoveryServant::_ptrToInterface(const char* repo_id) {
  if (omni::ptrStrMatch(repo_id, CosTransactions::RecoveryCoordinator::_PD_repoId)) {
    // The cast to the interface's own type comes before the conversion to void*, because the two
    // bases lie at different addresses within the object.
    return static_cast<CosTransactions::_impl_RecoveryCoordinator*>(this);
  }
  if (omni::ptrStrMatch(repo_id, CosTransactions::Resource::_PD_repoId)) {
    return static_cast<CosTransactions::_impl_Resource*>(this);
  }
  if (omni::ptrStrMatch(repo_id, CORBA::Object::_PD_repoId)) return reinterpret_cast<void*>(1);
  return nullptr;
}

const char* ZV_OTS_Vesk_RecoveryServant::_mostDerivedRepoId() {
  return CosTransactions::RecoveryCoordinator::_PD_repoId;
}
