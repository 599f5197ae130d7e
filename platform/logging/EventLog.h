// ZV_Logging::PlatformEventLog: the platform's event log ("ZV_EventLog").
//
// Configuration (read once, at construction):
//   [event_log]
//   sink = "stderr"            # or "file:PATH", "jsonl:PATH", "syslog",
//                              # or a list of these
//   [event_log.filters]
//   ZV_OTS_VESK = ["info", "error"]   # names, or a number (bit set)
//   "*" = ["error", "fatal"]          # every other subsystem
// With no filter configured, error and fatal events pass.
//
// Thread-safe: events are written whole, one at a time, and flushed.
#ifndef ZV_LOGGING_EVENT_LOG_H
#define ZV_LOGGING_EVENT_LOG_H

#include <ZV_Logging.hh>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/RefCounted.h"
#include "platform/base/CountedPtr.h"
#include "platform/base/ZV_Mutex.h"
#include "platform/config/DomainConfiguration.h"
#include "platform/logging/EventSink.h"

namespace ZV_Logging {

// An event-log setting that cannot be used: an unknown sink or priority
// name, or a sink file that cannot be opened. what() names it.
class EventLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlatformEventLog : public virtual EventLog,
                         public ZV_CORBA::RefCountedLocalObject {
 public:
  // Reads the sinks and filters from `config`, which it keeps (a reference
  // added) for the filters of subsystems asked about later. Throws
  // EventLogError for a setting that cannot be used. The new object carries
  // one reference for the caller.
  explicit PlatformEventLog(ZV_Config::DomainConfiguration& config);

  // EventLog (IDL).
  CORBA::UShort enabled_priorities(const char* subsystem) override ZV_EXCLUDES(m_filter_mutex);
  void report_event(const char* subsystem, CORBA::ULong id,
                    CORBA::UShort priority, const char* text,
                    const CORBA::AnySeq& params) override
      ZV_EXCLUDES(m_filter_mutex, m_write_mutex);

  // The bit set for a list of priority names ("info", "warning", "error",
  // "fatal") or numbers. Throws EventLogError for an unknown name.
  static CORBA::UShort parse_priorities(const ZV_Config::StringList& names);

 private:
  ~PlatformEventLog() override;

  // The configuration the filters are read from, on the first question for
  // each subsystem (its file is read once, so the answer never changes).
  const ZV_CORBA::CountedPtr<ZV_Config::DomainConfiguration> m_config;
  CORBA::UShort m_default_filter;                   // read-only after construction
  // The list is read-only after construction; the sinks are written to
  // under m_write_mutex only.
  std::vector<std::unique_ptr<EventSink>> m_sinks ZV_GUARDED_BY(m_write_mutex);

  ZV_Mutex m_filter_mutex;  // innermost; guards m_filters
  std::map<std::string, CORBA::UShort> m_filters ZV_GUARDED_BY(m_filter_mutex);
  // Innermost; serialises writes to the sinks (files and syslog: held
  // while an event is written and flushed).
  ZV_Mutex m_write_mutex;
};

}  // namespace ZV_Logging

#endif
