/*
 * Builds the settings in layers: the defaults of the struct's members, then the ORB's own name,
 * then whatever the configuration holds, and last the shut-down time-out, which is derived from
 * the call time-out if none was set. The small readers leave a value alone when its key is absent,
 * which is what lets the defaults show through. report() later writes the resulting values to the
 * event log, one event for each, so a new setting needs a member, a read and a row in its table.
 */
#include "plugin/Settings.h"

#include <ZV_Config.hh>

#include <algorithm>
#include <cstdint>

#include "service/ORBServices.h"
#include "service/Vocabulary.h"
#include "platform/orb/ZV_ORB.h"

namespace {

// Reads into a local first, so that value keeps its default unless the configuration reports the
// key as found; v is not looked at otherwise.
void read_long(ZV_Config::Configuration_ptr c, const char* key, CORBA::Long& value) {
  CORBA::Long v;
  if (c->get_long(key, v)) value = v;
}

void read_bool(ZV_Config::Configuration_ptr c, const char* key, bool& value) {
  CORBA::Boolean v;
  if (c->get_boolean(key, v)) value = v;
}

// The String_var owns the string handed out and frees it on return, after its text has been copied
// into value.
void read_string(ZV_Config::Configuration_ptr c, const char* key, std::string& value) {
  CORBA::String_var v;
  if (c->get_string(key, v.out())) value = v.in();
}

}  // namespace

// Numbers are stored as configured, zero and negative ones included; apart from shutdown_timeout
// no range is applied here, and bound() is there for users that read <= 0 as no limit.
ZV_OTS_Vesk_Settings ZV_OTS_Vesk_Settings::read(ZV_CORBA::ZV_ORB* orb) {
  ZV_OTS_Vesk_Settings s;
  CORBA::String_var name = orb->get_orb_name();
  // Set before the configuration is read, so that plugins:ots_vesk:orb_name can replace it.
  s.orb_name = name.in();
  CORBA::Object_var obj = orb->resolve_initial_references("ZV_Configuration");
  ZV_Config::Configuration_var configuration = ZV_Config::Configuration::_narrow(obj.in());
  // A nil configuration skips only the reads; the derived time-out below is still worked out, from
  // the default call time-out.
  if (!CORBA::is_nil(configuration.in())) {
    ZV_Config::Configuration_ptr c = configuration.in();
    read_long(c, "plugins:ots_vesk:transaction_timeout_period", s.transaction_timeout_period);
    read_long(c, "plugins:ots_vesk:superior_ping_timeout", s.superior_ping_timeout);
    read_long(c, "plugins:ots_vesk:otid_format_id", s.otid_format_id);
    read_bool(c, "plugins:ots_vesk:use_internal_orb", s.use_internal_orb);
    read_bool(c, "plugins:ots_vesk:allow_registration_after_rollback_only",
              s.allow_registration_after_rollback_only);
    // These two keys have no plug-in prefix, and support_ots_v11 below is read under plugins:ots
    // rather than plugins:ots_vesk.
    read_string(c, "domain_name", s.domain_name);
    read_string(c, "config_domains_dir", s.config_domains_dir);
    read_string(c, "plugins:ots_vesk:orb_name", s.orb_name);
    read_string(c, "plugins:ots_vesk:transaction_factory_name", s.transaction_factory_name);
    read_bool(c, "plugins:ots:support_ots_v11", s.support_ots_v11);
    read_long(c, "plugins:ots_vesk:call_timeout", s.call_timeout);
    read_long(c, "plugins:ots_vesk:timed_out_memory_period", s.timed_out_memory_period);
    read_long(c, "plugins:ots_vesk:timed_out_memory_size", s.timed_out_memory_size);
    read_bool(c, "plugins:ots_vesk:watch_transactions", s.watch_transactions);
    read_long(c, "plugins:ots_vesk:recent_outcomes_size", s.recent_outcomes_size);
    read_string(c, "plugins:ots_vesk:http_endpoint", s.http_endpoint);
    read_bool(c, "plugins:ots_vesk:http_allow_insecure", s.http_allow_insecure);
    read_long(c, "plugins:ots_vesk:max_transactions", s.max_transactions);
    read_long(c, "plugins:ots_vesk:max_synchronizations", s.max_synchronizations);
    read_long(c, "plugins:ots_vesk:max_transaction_timeout", s.max_transaction_timeout);
    read_long(c, "plugins:ots_vesk:shutdown_timeout", s.shutdown_timeout);
    read_long(c, "plugins:ots_vesk:superior_ping_period", s.superior_ping_period);
    read_long(c, "plugins:ots_vesk:prepared_wait_limit", s.prepared_wait_limit);
    read_bool(c, "plugins:ots_vesk:two_phase_commit", s.two_phase_commit);
    read_long(c, "plugins:ots_vesk:max_resources", s.max_resources);
    read_string(c, "plugins:ots_vesk:log_directory", s.log_directory);
    read_long(c, "plugins:ots_vesk:log_segment_bytes", s.log_segment_bytes);
    read_string(c, "plugins:ots_vesk:node_name", s.node_name);
  }
  // Has to follow the reads, as it needs the final call_timeout. A call_timeout of 10000 gives
  // 15000, and one of 0 or less counts as 30000 and gives 35000.
  if (s.shutdown_timeout <= 0) {
    // The sum is made in 64 bits because a call_timeout near the top of the 32-bit range would
    // overflow with 5000 added; the result is then capped at 2147483647.
    const std::int64_t derived = std::int64_t{s.call_timeout > 0 ? s.call_timeout : 30000} + 5000;
    s.shutdown_timeout = static_cast<CORBA::Long>(std::min<std::int64_t>(derived, INT32_MAX));
  }
  return s;
}

void ZV_OTS_Vesk_Settings::report(ZV_OTS_Vesk_ORBServices& services) const {
  using ZV_OTS_Vesk_Logging::Param;
  auto b = [](bool v) { return v ? "true" : "false"; };
  // Names are given without their configuration prefix, and config_domains_dir appears as
  // domain_dir. The shutdown_timeout shown is the one in force after read(), not necessarily a
  // configured one.
  const std::pair<const char*, Param> values[] = {
      {"transaction_timeout_period", Param(transaction_timeout_period)},
      {"superior_ping_timeout", Param(superior_ping_timeout)},
      {"otid_format_id", Param(otid_format_id)},
      {"use_internal_orb", Param(b(use_internal_orb))},
      {"allow_registration_after_rollback_only", Param(b(allow_registration_after_rollback_only))},
      {"domain_dir", Param(config_domains_dir)},
      {"domain_name", Param(domain_name)},
      {"orb_name", Param(orb_name)},
      {"transaction_factory_name", Param(transaction_factory_name)},
      {"support_ots_v11", Param(b(support_ots_v11))},
      {"call_timeout", Param(call_timeout)},
      {"timed_out_memory_period", Param(timed_out_memory_period)},
      {"timed_out_memory_size", Param(timed_out_memory_size)},
      {"watch_transactions", Param(b(watch_transactions))},
      {"recent_outcomes_size", Param(recent_outcomes_size)},
      {"http_endpoint", Param(http_endpoint)},
      {"http_allow_insecure", Param(b(http_allow_insecure))},
      {"max_transactions", Param(max_transactions)},
      {"max_synchronizations", Param(max_synchronizations)},
      {"max_transaction_timeout", Param(max_transaction_timeout)},
      {"shutdown_timeout", Param(shutdown_timeout)},
      {"superior_ping_period", Param(superior_ping_period)},
      {"prepared_wait_limit", Param(prepared_wait_limit)},
      {"two_phase_commit", Param(b(two_phase_commit))},
      {"max_resources", Param(max_resources)},
      {"log_directory", Param(log_directory)},
      {"log_segment_bytes", Param(log_segment_bytes)},
      {"node_name", Param(node_name)},
  };
  for (const auto& [name, value] : values) {
    // An exception from the event log ends the loop, leaving the remaining settings unreported.
    services.report_event(ZV_OTS_Vesk_Logging::CONFIGURATION_VALUE, ZV_OTS_Vesk_Logging::INFO,
                          ZV_OTS_Vesk_Logging::make_params({Param(name), value}));
  }
}
