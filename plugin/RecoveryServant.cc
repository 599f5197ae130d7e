#include "plugin/RecoveryServant.h"

#include <omniORB4/callHandle.h>

#include <cstring>

#include "platform/base/ZV_KeyedTag.h"

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

ZV_OTS_Vesk_RecoveryServant::ZV_OTS_Vesk_RecoveryServant(
    CORBA::ORB_ptr orb, CORBA::Long format_id, CORBA::Long bqual_length,
    std::function<CosTransactions::Status(const std::string&)> outcome, std::function<void()> wake)
    : m_orb(CORBA::ORB::_duplicate(orb)),
      m_format_id(format_id),
      m_bqual_length(bqual_length),
      m_outcome(std::move(outcome)),
      m_wake(std::move(wake)) {}

std::string ZV_OTS_Vesk_RecoveryServant::key_of(const PortableServer::ObjectId& oid,
                                                CORBA::Long format_id, CORBA::Long bqual_length,
                                                bool& imported) {
  imported = false;
  const CORBA::ULong n = oid.length();
  if (n < ZV_KeyedTag::kSize) return {};
  const CORBA::ULong identity = n - static_cast<CORBA::ULong>(ZV_KeyedTag::kSize);
  const CORBA::Octet* id = oid.get_buffer();
  unsigned char tag[ZV_KeyedTag::kSize];
  ZV_KeyedTag::compute(id, identity, tag);
  if (std::memcmp(tag, id + identity, ZV_KeyedTag::kSize) != 0) return {};
  const char* text = reinterpret_cast<const char*>(id);
  if (identity >= 3 && text[0] == 'I') {
    // "IT." or "IT+" and a serial: an imported transaction, whose key is
    // the whole otid that follows; "IR": an interposed resource, no
    // recovery coordinator.
    if (text[1] != 'T' || (text[2] != '.' && text[2] != '+')) return {};
    const CORBA::ULong start = text[2] == '+' ? 3 + 8 : 3;
    if (identity < start + 8) return {};
    imported = true;
    return std::string(text + start, identity - start);
  }
  std::string key;
  put32(key, static_cast<std::uint32_t>(format_id));
  put32(key, static_cast<std::uint32_t>(bqual_length));
  key.append(text, identity);
  return key;
}

CosTransactions::Status ZV_OTS_Vesk_RecoveryServant::replay_completion(CosTransactions::Resource_ptr) {
  CORBA::Object_var obj = m_orb->resolve_initial_references("POACurrent");
  PortableServer::Current_var current = PortableServer::Current::_narrow(obj.in());
  PortableServer::ObjectId_var oid = current->get_object_id();
  bool imported = false;
  const std::string key = key_of(oid.in(), m_format_id, m_bqual_length, imported);
  if (key.empty()) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  if (imported) return CosTransactions::StatusUnknown;
  switch (m_outcome(key)) {
    case CosTransactions::StatusCommitted:
      m_wake();
      return CosTransactions::StatusCommitted;
    case CosTransactions::StatusUnknown:
      return CosTransactions::StatusUnknown;
    default:
      return CosTransactions::StatusRolledBack;
  }
}

CORBA::Boolean ZV_OTS_Vesk_RecoveryServant::_dispatch(omniCallHandle& handle) {
  const char* op = handle.operation_name();
  if (std::strcmp(op, "replay_completion") == 0 || std::strcmp(op, "_non_existent") == 0 ||
      std::strcmp(op, "_not_existent") == 0) {
    return POA_CosTransactions::RecoveryCoordinator::_dispatch(handle);
  }
  throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
}
