/*
 * Renders an event as a text line, a JSON line or a syslog call, and writes it straight to a
 * descriptor or to syslog without buffering in the process. The factory picks the sink from its
 * spec; the file sinks share one write path and differ only in how they build the line. The free
 * functions below prepare what the event log puts into an event before the sinks see it: filled-in
 * text, timestamp and printable parameters. Sinks hold no lock of their own and rely on the caller
 * to serialise writes.
 */
#include "platform/logging/EventSink.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ZV_Logging.hh>
#include <stdexcept>

namespace ZV_Logging {

namespace {

// Writes `line` with one write(2) so that concurrent writers (even other
// processes appending to the same file) never interleave within a line.
void write_whole(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A short write goes on from where it stopped: if 60 of 100 bytes are taken, p moves by 60 and
    // 40 remain. An interrupted call is repeated; any other error drops the rest of the line.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string text_line(const Event& e) {
  std::string line = e.time;
  line += ' ';
  line += e.subsystem;
  line += ' ';
  line += std::to_string(e.id);
  line += ' ';
  line += priority_name(e.priority);
  line += ": ";
  // One line per event: line breaks inside the message are written as \n
  // and \r, so that readers of the file can split it by lines.
  for (char c : e.message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

class StderrSink : public EventSink {
 public:
  void write(const Event& e) override { write_whole(STDERR_FILENO, text_line(e)); }
};

class FileSink : public EventSink {
 public:
  // open_append throws before the object exists, so a constructed sink has an open descriptor for
  // the destructor to close.
  explicit FileSink(const std::string& path) : m_fd(open_append(path)) {}
  ~FileSink() override { ::close(m_fd); }
  void write(const Event& e) override { write_whole(m_fd, line(e)); }

  static int open_append(const std::string& path) {
    // O_APPEND moves each write to the current end of the file, even when others append to it;
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::runtime_error("cannot open event log file " + path + ": " +
                               std::strerror(errno));
    }
    return fd;
  }

 protected:
  // Subclasses change the format here; opening, writing and closing stay the same.
  virtual std::string line(const Event& e) { return text_line(e); }

 private:
  int m_fd;
};

class JsonLinesSink : public FileSink {
 public:
  using FileSink::FileSink;

 protected:
  std::string line(const Event& e) override {
    // The ordered type keeps keys in insertion order, so each line has the same layout.
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (CORBA::ULong i = 0; i < e.params.length(); ++i) {
      params.push_back(param_json(e.params[i]));
    }
    nlohmann::ordered_json j;
    j["time"] = e.time;
    j["subsystem"] = e.subsystem;
    j["id"] = e.id;
    j["priority"] = e.priority;
    j["text"] = e.text;
    j["params"] = std::move(params);
    j["message"] = e.message;
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped. Invalid
    // UTF-8 is replaced instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }

 private:
  // Keeps numbers and booleans as JSON types where any_to_text would give strings. Extraction
  // succeeds only for the type the Any holds, so each integer width is tried; other types fall
  // through to any_to_text.
  static nlohmann::ordered_json param_json(const CORBA::Any& a) {
    const char* s = nullptr;
    if (a >>= s) return s ? s : "";
    CORBA::Long l;
    if (a >>= l) return l;
    CORBA::ULong ul;
    if (a >>= ul) return ul;
    CORBA::Short sh;
    if (a >>= sh) return sh;
    CORBA::UShort us;
    if (a >>= us) return us;
    CORBA::LongLong ll;
    if (a >>= ll) return ll;
    CORBA::ULongLong ull;
    if (a >>= ull) return ull;
    CORBA::Boolean b;
    if (a >>= CORBA::Any::to_boolean(b)) return static_cast<bool>(b);
    CORBA::Double d;
    if (a >>= d) return d;
    return any_to_text(a);
  }
};

class SyslogSink : public EventSink {
 public:
  // openlog may keep the pointer to the name, which is why a string literal is passed. The setting
  // is process-wide.
  SyslogSink() { ::openlog("zv_ots", LOG_PID | LOG_NDELAY, LOG_DAEMON); }
  void write(const Event& e) override {
    // The highest bit decides: a priority of 24 (16 + 8) goes out as LOG_ERR. The message is
    // passed as an argument, never as the format, so a % in it is harmless.
    int level = LOG_INFO;
    if (e.priority >= 32) level = LOG_CRIT;
    else if (e.priority >= 16) level = LOG_ERR;
    else if (e.priority >= 8) level = LOG_WARNING;
    ::syslog(level, "%s %u %s", e.subsystem, static_cast<unsigned>(e.id),
             e.message.c_str());
  }
};

}  // namespace

EventSink::~EventSink() = default;

std::unique_ptr<EventSink> EventSink::create(const std::string& spec) {
  if (spec == "stderr") return std::make_unique<StderrSink>();
  if (spec == "syslog") return std::make_unique<SyslogSink>();
  // rfind at position 0 is a prefix test. A bare "file:" has no path and ends as null, like an
  // unknown kind.
  if (spec.rfind("file:", 0) == 0 && spec.size() > 5) {
    return std::make_unique<FileSink>(spec.substr(5));
  }
  if (spec.rfind("jsonl:", 0) == 0 && spec.size() > 6) {
    return std::make_unique<JsonLinesSink>(spec.substr(6));
  }
  return nullptr;
}

std::string any_to_text(const CORBA::Any& a) {
  const char* s = nullptr;
  if (a >>= s) return s ? s : "";
  CORBA::Long l;
  if (a >>= l) return std::to_string(l);
  CORBA::ULong ul;
  if (a >>= ul) return std::to_string(ul);
  CORBA::Short sh;
  if (a >>= sh) return std::to_string(sh);
  CORBA::UShort us;
  if (a >>= us) return std::to_string(us);
  CORBA::LongLong ll;
  if (a >>= ll) return std::to_string(ll);
  CORBA::ULongLong ull;
  if (a >>= ull) return std::to_string(ull);
  CORBA::Boolean b;
  if (a >>= CORBA::Any::to_boolean(b)) return b ? "true" : "false";
  CORBA::Double d;
  // to_string prints six decimals: 0.5 becomes 0.500000.
  if (a >>= d) return std::to_string(d);
  return "<?>";
}

std::string fill_text(const char* text, const CORBA::AnySeq& params) {
  std::string out;
  if (!text) return out;
  // Inserted values are not scanned again, so a %0 inside a parameter stays as it is.
  for (const char* p = text; *p; ++p) {
    if (*p == '%' && p[1] >= '0' && p[1] <= '9') {
      // Longest run of digits that names a parameter.
      const char* q = p + 1;
      // The whole run of digits counts: with two parameters, %12 stays %12 and is not read as %1
      // followed by 2. The limit stops n at six digits, well before it could overflow.
      CORBA::ULong n = 0;
      while (*q >= '0' && *q <= '9' && n < 100000) n = n * 10 + (*q++ - '0');
      if (n < params.length()) {
        out += any_to_text(params[n]);
        // The loop's ++p then lands on the first character after the digits.
        p = q - 1;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

std::string utc_timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // Both parts come from the same reading of the clock: 1500 ms after the epoch gives second 1 and
  // 500 ms.
  const long millis =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  // gmtime_r fills a local tm, so threads may format times at once.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string priority_name(CORBA::UShort priority) {
  // Only a single exact value has a name; a combination of bits is printed as its number.
  switch (priority) {
    case ZV_Logging::PRIORITY_INFO: return "info";
    case ZV_Logging::PRIORITY_WARNING: return "warning";
    case ZV_Logging::PRIORITY_ERROR: return "error";
    case ZV_Logging::PRIORITY_FATAL: return "fatal";
    default: return std::to_string(priority);
  }
}

}  // namespace ZV_Logging
