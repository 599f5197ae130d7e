#include "plugin/Settings.h"

#include <algorithm>
#include <cstdint>

#include "coordinator/Vocabulary.h"
#include "platform/orb/ZV_ORB.h"
#include "plugin/PerORBState.h"

namespace {

void read_long(ZV_Config::Configuration_ptr c, const char* key, CORBA::Long& value) {
  CORBA::Long v;
  if (c->get_long(key, v)) value = v;
}

void read_bool(ZV_Config::Configuration_ptr c, const char* key, bool& value) {
  CORBA::Boolean v;
  if (c->get_boolean(key, v)) value = v;
}

void read_string(ZV_Config::Configuration_ptr c, const char* key, CORBA::String_var& value) {
  char* v = nullptr;
  if (c->get_string(key, v)) value = v;  // takes over the returned string
}

}  // namespace

ZV_OTS_Vesk_Settings::ZV_OTS_Vesk_Settings(ZV_OTS_Vesk_PerORBState* state)
    : m_orb_state(state) {
  m_orb_state->_add_ref();
  try {
    ZV_CORBA::ZV_ORB_ptr orb = state->orb();
    CORBA::Object_var obj = orb->resolve_initial_references("ZV_Configuration");
    m_configuration = ZV_Config::Configuration::_narrow(obj.in());

    orb_name = orb->get_orb_name();
    config_domains_dir = CORBA::string_dup("");
    domain_name = CORBA::string_dup("");
    transaction_factory_name = CORBA::string_dup("TransactionFactory");
    http_endpoint = CORBA::string_dup("");

    if (!CORBA::is_nil(m_configuration.in())) {
      ZV_Config::Configuration_ptr c = m_configuration.in();
      read_long(c, "plugins:ots_vesk:transaction_timeout_period", transaction_timeout_period);
      read_long(c, "plugins:ots_vesk:superior_ping_timeout", superior_ping_timeout);
      read_long(c, "plugins:ots_vesk:otid_format_id", otid_format_id);
      read_bool(c, "plugins:ots_vesk:use_internal_orb", use_internal_orb);
      read_bool(c, "plugins:ots_vesk:allow_registration_after_rollback_only",
                allow_registration_after_rollback_only);
      read_string(c, "domain_name", domain_name);
      read_string(c, "config_domains_dir", config_domains_dir);
      read_string(c, "plugins:ots_vesk:orb_name", orb_name);
      read_string(c, "plugins:ots_vesk:transaction_factory_name", transaction_factory_name);
      read_bool(c, "plugins:ots:support_ots_v11", support_ots_v11);
      read_long(c, "plugins:ots_vesk:call_timeout", call_timeout);
      read_long(c, "plugins:ots_vesk:timed_out_memory_period", timed_out_memory_period);
      read_long(c, "plugins:ots_vesk:timed_out_memory_size", timed_out_memory_size);
      read_bool(c, "plugins:ots_vesk:watch_transactions", watch_transactions);
      read_long(c, "plugins:ots_vesk:recent_outcomes_size", recent_outcomes_size);
      read_string(c, "plugins:ots_vesk:http_endpoint", http_endpoint);
      read_bool(c, "plugins:ots_vesk:http_allow_insecure", http_allow_insecure);
      read_long(c, "plugins:ots_vesk:max_transactions", max_transactions);
      read_long(c, "plugins:ots_vesk:max_synchronizations", max_synchronizations);
      read_long(c, "plugins:ots_vesk:max_transaction_timeout", max_transaction_timeout);
      read_long(c, "plugins:ots_vesk:shutdown_timeout", shutdown_timeout);
    }
    if (shutdown_timeout <= 0) {
      const std::int64_t derived = std::int64_t{call_timeout > 0 ? call_timeout : 30000} + 5000;
      shutdown_timeout = static_cast<CORBA::Long>(std::min<std::int64_t>(derived, INT32_MAX));
    }
    if (state->log_enabled(ZV_OTS_Vesk_Logging::INFO)) report_values();
  } catch (...) {
    m_orb_state->_remove_ref();
    throw;
  }
}

ZV_OTS_Vesk_Settings::~ZV_OTS_Vesk_Settings() { m_orb_state->_remove_ref(); }

void ZV_OTS_Vesk_Settings::report_values() {
  using ZV_OTS_Vesk_Logging::Param;
  auto b = [](bool v) { return v ? "true" : "false"; };
  const std::pair<const char*, Param> values[] = {
      {"transaction_timeout_period", Param(transaction_timeout_period)},
      {"superior_ping_timeout", Param(superior_ping_timeout)},
      {"otid_format_id", Param(otid_format_id)},
      {"use_internal_orb", Param(b(use_internal_orb))},
      {"allow_registration_after_rollback_only", Param(b(allow_registration_after_rollback_only))},
      {"domain_dir", Param(config_domains_dir.in())},
      {"domain_name", Param(domain_name.in())},
      {"orb_name", Param(orb_name.in())},
      {"transaction_factory_name", Param(transaction_factory_name.in())},
      {"support_ots_v11", Param(b(support_ots_v11))},
      {"call_timeout", Param(call_timeout)},
      {"timed_out_memory_period", Param(timed_out_memory_period)},
      {"timed_out_memory_size", Param(timed_out_memory_size)},
      {"watch_transactions", Param(b(watch_transactions))},
      {"recent_outcomes_size", Param(recent_outcomes_size)},
      {"http_endpoint", Param(http_endpoint.in())},
      {"http_allow_insecure", Param(b(http_allow_insecure))},
      {"max_transactions", Param(max_transactions)},
      {"max_synchronizations", Param(max_synchronizations)},
      {"max_transaction_timeout", Param(max_transaction_timeout)},
      {"shutdown_timeout", Param(shutdown_timeout)},
  };
  for (const auto& [name, value] : values) {
    m_orb_state->report_event(ZV_OTS_Vesk_Logging::CONFIGURATION_VALUE, ZV_OTS_Vesk_Logging::INFO,
                              ZV_OTS_Vesk_Logging::make_params({Param(name), value}));
  }
}
