/*
 * Filters events by subsystem and priority and passes the rest to the configured sinks.
 * Construction builds the sinks and the default filter, and throws on a setting it cannot use. A
 * report looks up its subsystem's filter, cached after the first question, then fills in the text
 * and writes to the sinks in turn. Filters and sinks have separate locks, so a slow write does not
 * hold up a filter query.
 */
#include "platform/logging/EventLog.h"

#include <cstdlib>

namespace ZV_Logging {

namespace {

constexpr CORBA::UShort kDefaultFilter = PRIORITY_ERROR | PRIORITY_FATAL;

// The filter configured under `key` (a number or a list of names), if any.
bool read_filter(ZV_Config::DomainConfiguration& config, const std::string& key,
                 CORBA::UShort& out) {
  // `out` changes only on success, so callers load their fallback into it first and ignore the
  // result.
  ZV_Config::Value value;
  if (!config.get_value(key.c_str(), value)) return false;
  if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
    // A bit set of 16 bits; anything else would be cut to an unintended set.
    if (*n < 0 || *n > 0xFFFF) {
      throw EventLogError("event log filter " + key + " = " + std::to_string(*n) +
                          " is not a set of 16 priority bits");
    }
    out = static_cast<CORBA::UShort>(*n);
    return true;
  }
  if (const ZV_Config::StringList* names = std::get_if<ZV_Config::StringList>(&value)) {
    out = PlatformEventLog::parse_priorities(*names);
    return true;
  }
  if (const std::string* name = std::get_if<std::string>(&value)) {
    out = PlatformEventLog::parse_priorities(ZV_Config::StringList{*name});
    return true;
  }
  // Only a boolean gets this far.
  throw EventLogError("event log filter " + key + " must be a list of priority names or a number");
}

}  // namespace

CORBA::UShort PlatformEventLog::parse_priorities(const ZV_Config::StringList& names) {
  CORBA::UShort bits = 0;
  for (const std::string& name : names) {
    if (name == "info") bits |= PRIORITY_INFO;
    else if (name == "warning") bits |= PRIORITY_WARNING;
    else if (name == "error") bits |= PRIORITY_ERROR;
    else if (name == "fatal") bits |= PRIORITY_FATAL;
    else {
      char* end = nullptr;
      // Base 0 also reads hexadecimal and octal: "0x0c" gives 12, "010" gives 8. The empty name
      // needs its own test below, since strtol gives 0 for it with `end` at the terminator.
      const long n = std::strtol(name.c_str(), &end, 0);
      if (name.empty() || *end != '\0' || n < 0 || n > 0xFFFF) {
        throw EventLogError("unknown event priority \"" + name +
                            "\" (use info, warning, error, fatal or a number)");
      }
      bits |= static_cast<CORBA::UShort>(n);
    }
  }
  return bits;
}

PlatformEventLog::PlatformEventLog(ZV_Config::DomainConfiguration& config)
    : m_config(ZV_CORBA::share(&config)), m_default_filter(kDefaultFilter) {
  ZV_Config::StringList sinks;
  if (!config.get_string_list("event_log:sink", sinks)) sinks = {"stderr"};
  for (const std::string& spec : sinks) {
    std::unique_ptr<EventSink> sink;
    try {
      sink = EventSink::create(spec);
    } catch (const std::exception& e) {
      throw EventLogError(e.what());
    }
    if (!sink) {
      throw EventLogError("unknown event log sink \"" + spec +
                          "\" (use stderr, file:PATH, jsonl:PATH or syslog)");
    }
    m_sinks.push_back(std::move(sink));
  }
  read_filter(config, "event_log:filters:*", m_default_filter);
}

PlatformEventLog::~PlatformEventLog() = default;

CORBA::UShort PlatformEventLog::enabled_priorities(const char* subsystem) {
  if (!subsystem) return m_default_filter;
  {
    ZV_MutexLock lock(m_filter_mutex);
    auto it = m_filters.find(subsystem);
    if (it != m_filters.end()) return it->second;
  }
  // Read with no lock held, so two threads may both miss; emplace then keeps the first entry.
  CORBA::UShort bits = m_default_filter;
  try {
    read_filter(*m_config, std::string("event_log:filters:") + subsystem, bits);
  } catch (const EventLogError&) {
    // A bad subsystem filter must not make a reporting call throw. The default stands in and is
    // cached, so the key is not read again.
    bits = m_default_filter;
  }
  ZV_MutexLock lock(m_filter_mutex);
  m_filters.emplace(subsystem, bits);
  return bits;
}

void PlatformEventLog::report_event(const char* subsystem, CORBA::ULong id,
                                    CORBA::UShort priority, const char* text,
                                    const CORBA::AnySeq& params) {
  // Tested before any formatting, so a filtered event costs only the lookup. A priority of several
  // bits passes if one is enabled; 0 never passes.
  if ((enabled_priorities(subsystem) & priority) == 0) return;
  const std::string message = fill_text(text, params);
  const std::string time = utc_timestamp();
  const Event event{subsystem ? subsystem : "", id, priority, text ? text : "",
                    params, message, time};
  ZV_MutexLock lock(m_write_mutex);
  for (auto& sink : m_sinks) sink->write(event);
}

}  // namespace ZV_Logging
