// Event sinks: where the platform's event log writes each event.
//
// A sink is called under the event log's write lock, one event at a time;
// it writes the event whole and flushes it before returning. Write errors
// are dropped: logging never fails the operation that reports.
#ifndef ZV_LOGGING_EVENT_SINK_H
#define ZV_LOGGING_EVENT_SINK_H

#include <omniORB4/CORBA.h>

#include <cstdio>
#include <memory>
#include <string>

namespace ZV_Logging {

// One event, as the sinks see it. The references are valid during write().
struct Event {
  const char* subsystem;
  CORBA::ULong id;
  CORBA::UShort priority;
  const char* text;             // with its %0, %1 placeholders
  const CORBA::AnySeq& params;  // strings and numbers
  const std::string& message;   // the text with the parameters filled in
  const std::string& time;      // UTC, RFC 3339 with milliseconds
};

class EventSink {
 public:
  virtual ~EventSink();
  virtual void write(const Event& event) = 0;

  // Makes the sink that `spec` names: "stderr", "file:PATH", "jsonl:PATH" or
  // "syslog". Returns null for an unknown kind; throws std::runtime_error
  // when the file cannot be opened (the message names it).
  static std::unique_ptr<EventSink> create(const std::string& spec);
};

// "%0", "%1", ... in `text` replaced by the printable form of params[0],
// params[1], ...; a placeholder without a parameter stays as it is.
std::string fill_text(const char* text, const CORBA::AnySeq& params);

// The printable form of one parameter: strings as they are, numbers in
// decimal, booleans as true/false, anything else as "<?>".
std::string any_to_text(const CORBA::Any& value);

// Now, in UTC, as RFC 3339 with milliseconds: "2026-12-22T02:37:44.123Z".
std::string utc_timestamp();

// The name of a priority value ("info", "warning", "error", "fatal"), or its
// number as text.
std::string priority_name(CORBA::UShort priority);

}  // namespace ZV_Logging

#endif
