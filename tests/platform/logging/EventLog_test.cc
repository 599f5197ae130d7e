// The platform's event log: filters, filling in of parameters, and the
// sinks, the JSON-lines sink's format above all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/config/DomainConfiguration.h"
#include "platform/logging/EventLog.h"
#include "platform/logging/EventSink.h"
#include "tests/support/RecordingPlugIn.h"
#include "tests/support/EventFile.h"
#include "tests/support/TempDir.h"

namespace {

using ZV_Logging::PRIORITY_ERROR;
using ZV_Logging::PRIORITY_FATAL;
using ZV_Logging::PRIORITY_INFO;
using ZV_Logging::PRIORITY_WARNING;

// UTC time with exactly three digits of milliseconds. It has no anchors because it is also built
// into longer patterns.
const char* const kTimeFormat = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

// The overloads let params() take mixed arguments, choosing the Any insertion by each argument's
// type.
void put(CORBA::Any& a, const char* v) { a <<= v; }
void put(CORBA::Any& a, CORBA::Long v) { a <<= v; }
void put(CORBA::Any& a, CORBA::ULong v) { a <<= v; }
// The CORBA C++ mapping wraps Boolean and Octet because they need not be distinct C++ types, so a
// plain insertion could be ambiguous or pick the wrong type.
void put(CORBA::Any& a, CORBA::Boolean v) { a <<= CORBA::Any::from_boolean(v); }
void put(CORBA::Any& a, CORBA::Octet v) { a <<= CORBA::Any::from_octet(v); }

template <class... T>
CORBA::AnySeq params(T... values) {
  CORBA::AnySeq seq;
  // The length comes first, since a sequence may only be indexed below it. The fold then runs left
  // to right, so the first argument becomes %0; no arguments give an empty sequence.
  seq.length(sizeof...(values));
  CORBA::ULong i = 0;
  (put(seq[i++], values), ...);
  return seq;
}

// An event log built from a domain file holding `toml`, seen by the ORB
// named `orb_name`.
class Log {
 public:
  explicit Log(const std::string& toml, const std::string& orb_name = "app") {
    ZV_Config::DomainConfiguration* config = new ZV_Config::DomainConfiguration(
        {"", "", m_dir.write("log.toml", toml)}, orb_name);
    // An unusable setting makes the log's constructor throw. This scope still owns the
    // configuration's first reference then and must drop it before passing the exception on.
    try {
      m_log = new ZV_Logging::PlatformEventLog(*config);
    } catch (...) {
      CORBA::release(config);
      throw;
    }
    CORBA::release(config);  // the log keeps its own reference
  }
  ZV_Logging::EventLog_ptr operator->() const { return m_log.in(); }
  const ZV_Test::TempDir& dir() const { return m_dir; }

 private:
  // Declared before m_log, so the directory exists before the log is built and is removed only
  // after the log's reference has been released.
  ZV_Test::TempDir m_dir;
  ZV_Logging::EventLog_var m_log;
};

// The TOML line that sends events to `sink`.
std::string sink(const std::string& spec) { return "[event_log]\nsink = \"" + spec + "\"\n"; }

TEST(EventLog, EnabledPrioritiesComeFromTheFilterTable) {
  struct Case {
    const char* toml;
    const char* orb_name;
    const char* subsystem;
    // A sum of priority bits: info 1, warning 8, error 16 and fatal 32. All four make 57, and the
    // default of error and fatal makes 48.
    CORBA::UShort expected;
  };
  // A subsystem's own entry replaces the "*" entry and is not added to it: 5 beside a "*" of
  // warning gives 5, not 13. Names and numbers may be mixed in a list, so info with "0x20" is 1 +
  // 32 = 33. A number must fit 16 bits; 65537 is refused, where cutting it down would leave 1.
  const Case cases[] = {
      // Nothing configured: errors only.
      {"", "app", "ZV_OTS_VESK", PRIORITY_ERROR | PRIORITY_FATAL},
      {"[event_log.filters]\nZV_OTS_VESK = [\"info\", \"error\"]", "app", "ZV_OTS_VESK",
       PRIORITY_INFO | PRIORITY_ERROR},
      {"[event_log.filters]\nZV_OTS_VESK = [\"info\", \"error\"]", "app", "OTHER", 48},
      {"[event_log.filters]\nZV_OTS_VESK = [\"info\", \"warning\", \"error\", \"fatal\"]", "app",
       "ZV_OTS_VESK", 57},
      {"[event_log.filters]\n\"*\" = [\"warning\"]\nZV_OTS_VESK = 5", "app", "ZV_OTS_VESK", 5},
      {"[event_log.filters]\n\"*\" = [\"warning\"]\nZV_OTS_VESK = 5", "app", "OTHER", 8},
      {"[event_log.filters]\n\"*\" = \"info\"", "app", "ANY", PRIORITY_INFO},
      {"[event_log.filters]\n\"*\" = []", "app", "ANY", 0},
      {"[event_log.filters]\nZV_OTS_VESK = 0", "app", "ZV_OTS_VESK", 0},
      {"[event_log.filters]\nZV_OTS_VESK = [\"info\", \"0x20\"]", "app", "ZV_OTS_VESK", 33},
      // A subsystem's filter that cannot be used leaves it the default.
      {"[event_log.filters]\nZV_OTS_VESK = [\"loud\"]", "app", "ZV_OTS_VESK", 48},
      {"[event_log.filters]\nZV_OTS_VESK = 65537", "app", "ZV_OTS_VESK", 48},
      {"[event_log.filters]\nZV_OTS_VESK = -1", "app", "ZV_OTS_VESK", 48},
      // Filters follow the ORB's name scopes like every key.
      {"[scopes.front.event_log.filters]\nZV_OTS_VESK = [\"info\"]", "front.desk", "ZV_OTS_VESK",
       PRIORITY_INFO},
      {"[scopes.front.event_log.filters]\nZV_OTS_VESK = [\"info\"]", "back", "ZV_OTS_VESK", 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.toml) + " / " + c.orb_name + " / " + c.subsystem);
    // Bad filters may be reported while the log is built or when they are first asked for, so the
    // capture covers both.
    testing::internal::CaptureStderr();
    Log log(c.toml, c.orb_name);
    EXPECT_EQ(log->enabled_priorities(c.subsystem), c.expected);
    // The second answer must match the first, also for a filter that fell back to the default.
    EXPECT_EQ(log->enabled_priorities(c.subsystem), c.expected) << "asked again";
    testing::internal::GetCapturedStderr();
  }
}

TEST(EventLog, SettingsThatCannotBeUsedFailConstruction) {
  // A bad "*" filter is fatal here, while a bad filter for one subsystem only falls back to the
  // default. One bad sink is enough to refuse a list, even next to a usable "stderr".
  const std::string cases[] = {
      "[event_log.filters]\n\"*\" = [\"loud\"]",
      "[event_log.filters]\n\"*\" = true",
      "[event_log.filters]\n\"*\" = 70000",
      sink("printer"),
      sink("file:/nonexistent/dir/events.log"),
      "[event_log]\nsink = [\"stderr\", \"jsonl:\"]",
  };
  for (const std::string& toml : cases) {
    SCOPED_TRACE(toml);
    EXPECT_THROW(Log log(toml), ZV_Logging::EventLogError);
  }
}

TEST(EventLog, AnUnusableSettingFailsOrbInitNamingIt) {
  ZV_CORBA::ORBInitOptions options;
  // The override takes the place of a domain file, so the ORB needs no domain options.
  options.overrides = {{"event_log:sink", std::string("file:/nonexistent/dir/events.log")}};
  try {
    ZV_PlatformTest::ScopedOrb orb(ZV_PlatformTest::init_orb("app", {}, &options));
    FAIL() << "ORB_init succeeded";
  } catch (const CORBA::INITIALIZE& e) {
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    EXPECT_NE(ZV_CORBA::ORB_init_error().find("/nonexistent/dir/events.log"), std::string::npos)
        << ZV_CORBA::ORB_init_error();
  }
}

TEST(EventLog, ReportEventDropsEventsWhosePriorityIsNotEnabled) {
  ZV_Test::TempDir dir;
  ZV_Test::EventFile file(dir.file("events.jsonl"));
  // LOUD has no filter and gets the default, error and fatal; QUIET lets only info through.
  Log log(sink("jsonl:" + file.path()) + "[event_log.filters]\nQUIET = [\"info\"]\n");
  for (CORBA::UShort priority : {PRIORITY_INFO, CORBA::UShort(2), PRIORITY_WARNING,
                                 PRIORITY_ERROR, PRIORITY_FATAL}) {
    // The priority doubles as the event's id. Ten reports are made in all, and three of them pass
    // the filters.
    log->report_event("LOUD", priority, priority, "loud", params());
    log->report_event("QUIET", priority, priority, "quiet", params());
  }
  std::vector<std::pair<std::string, int>> written;
  for (const auto& e : file.events()) {
    written.emplace_back(e.at("subsystem").get<std::string>(), e.at("priority").get<int>());
  }
  // Comparing vectors checks the order too: events stand in the file as they were reported.
  EXPECT_EQ(written, (std::vector<std::pair<std::string, int>>{
                         {"QUIET", PRIORITY_INFO}, {"LOUD", PRIORITY_ERROR}, {"LOUD", PRIORITY_FATAL}}));
}

TEST(EventLog, FillsPlaceholdersFromTheParameters) {
  struct Case {
    const char* text;
    CORBA::AnySeq params;
    const char* message;
  };
  // All digits after "%" form one index. "%10" with two parameters is therefore left alone and not
  // read as %1 and a "0", while with eleven parameters it picks the last. A placeholder without a
  // parameter stays as written, as does a "%" with no digit after it. The ULong 4000000000 would
  // come out negative if taken for a signed Long, and an Octet is a type that gets "<?>".
  const Case cases[] = {
      {"a %0 b %1", params("x", CORBA::Long(-5)), "a x b -5"},
      {"%1 before %0", params("x", "y"), "y before x"},
      {"%0%0", params("ab"), "abab"},
      {"%0 and %2", params("x", "y"), "x and %2"},
      {"none %0", params(), "none %0"},
      {"100% sure %", params("x"), "100% sure %"},
      {"%10", params("a", "b"), "%10"},
      {"%10!", params("0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"), "ten!"},
      {"%0 %1 %2", params(CORBA::ULong(4000000000u), CORBA::Boolean(true), CORBA::Octet(7)),
       "4000000000 true <?>"},
      {"", params("x"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZV_Logging::fill_text(c.text, c.params), c.message) << c.text;
  }
}

TEST(EventLog, WritesToStderrByDefault) {
  Log log("");
  // The capture starts after the log is built, so it holds only what the report writes.
  testing::internal::CaptureStderr();
  log->report_event("ZV_OTS_VESK", 103, PRIORITY_ERROR, "lost %0", params("res"));
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(line, std::regex(std::string(kTimeFormat) +
                                                " ZV_OTS_VESK 103 error: lost res\n")))
      << line;
}

TEST(EventLog, WritesTextLinesToAFileAndToEverySinkOfAList) {
  ZV_Test::TempDir dir;
  const std::string text = dir.file("events.log");
  ZV_Test::EventFile json(dir.file("events.jsonl"));
  Log log("[event_log]\nsink = [\"file:" + text + "\", \"jsonl:" + json.path() + "\"]\n");
  log->report_event("ZV_OTS_VESK", 104, PRIORITY_FATAL, "%0 failed", params("commit"));
  // One line per event, whatever the message holds.
  log->report_event("ZV_OTS_VESK", 105, PRIORITY_ERROR, "two\nlines %0", params("a\r\nb"));
  // Line breaks inside a message are written as escapes. In the raw string, \\n matches a
  // backslash and an n, while the last \n matches the real end of the line.
  EXPECT_TRUE(std::regex_match(
      ZV_Test::read_file(text),
      std::regex(std::string(kTimeFormat) + " ZV_OTS_VESK 104 fatal: commit failed\n" +
                 kTimeFormat + R"( ZV_OTS_VESK 105 error: two\\nlines a\\r\\nb\n)")))
      << ZV_Test::read_file(text);
  // The second sink of the list got both events as well.
  EXPECT_EQ(json.ids(""), (std::vector<int>{104, 105}));
}

TEST(EventLog, SyslogSinkAcceptsEvents) {
  // 63 is 1 + 2 + 4 + 8 + 16 + 32, which enables the four priorities used below. Nothing is read
  // back from syslog, so the test passes when no report throws.
  Log log(sink("syslog") + "[event_log.filters]\n\"*\" = 63\n");
  for (CORBA::UShort priority : {PRIORITY_INFO, PRIORITY_WARNING, PRIORITY_ERROR, PRIORITY_FATAL}) {
    log->report_event("ZV_TEST", 1, priority, "syslog %0", params("event"));
  }
}

TEST(EventLog, JsonLinesSinkWritesOneObjectPerLineWithExactlyTheContractFields) {
  ZV_Test::TempDir dir;
  const std::string path = dir.file("events.jsonl");
  // Info has to be enabled by name, since the default filter would drop two of the three events.
  Log log(sink("jsonl:" + path) + "[event_log.filters]\n\"*\" = [\"info\", \"error\"]\n");
  log->report_event("ZV_OTS_VESK", 204, PRIORITY_INFO, "Setting %0 = %1",
                    params("transaction_timeout_period", CORBA::Long(1000)));
  // The id is too large for a signed 32-bit integer, and the quote, newline and tab all need
  // escaping in JSON. An unescaped newline would split this event over two lines.
  log->report_event("ZV_OTS_VESK", 4000000000u, PRIORITY_ERROR, "quote \" and\nnewline %0",
                    params("tab\there", CORBA::ULong(7)));
  log->report_event("ZV_OTS_VESK", 206, PRIORITY_INFO, "ready", params());

  const std::string content = ZV_Test::read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // After each newline, `start` moves to the character behind it. For "a\nb\n" it goes from 0 to 2
  // to 4, the content's size; text after the last newline would leave it short of that.
  for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  ASSERT_EQ(start, content.size()) << "the last line ends with a newline";
  // An ASSERT, because the code below indexes the first three lines.
  ASSERT_EQ(lines.size(), 3u) << content;

  const std::set<std::string> fields = {"time",   "subsystem", "id",     "priority",
                                        "text",   "params",    "message"};
  for (const std::string& line : lines) {
    const nlohmann::json e = nlohmann::json::parse(line);
    ASSERT_TRUE(e.is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : e.items()) keys.insert(key);
    // Comparing whole sets catches an extra field as well as a missing one.
    EXPECT_EQ(keys, fields) << line;
    EXPECT_TRUE(std::regex_match(e.at("time").get<std::string>(), std::regex(kTimeFormat)))
        << line;
    EXPECT_EQ(e.at("subsystem"), "ZV_OTS_VESK");
    // The JSON library keeps unsigned integers apart from signed ones and from floats, so this
    // also rejects a negative id or one written as 204.0.
    EXPECT_TRUE(e.at("id").is_number_unsigned());
    EXPECT_TRUE(e.at("priority").is_number_unsigned());
    EXPECT_TRUE(e.at("params").is_array());
  }
  const nlohmann::json first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first.at("id"), 204);
  EXPECT_EQ(first.at("priority"), 1);
  EXPECT_EQ(first.at("text"), "Setting %0 = %1");
  // Parameters keep their JSON type: the Long is the number 1000, not the string "1000".
  EXPECT_EQ(first.at("params"), nlohmann::json::parse(R"(["transaction_timeout_period", 1000])"));
  EXPECT_EQ(first.at("message"), "Setting transaction_timeout_period = 1000");
  const nlohmann::json second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second.at("id"), 4000000000u);
  EXPECT_EQ(second.at("priority"), 16);
  // "text" keeps the placeholder as reported, and only "message" has it filled in.
  EXPECT_EQ(second.at("text"), "quote \" and\nnewline %0");
  EXPECT_EQ(second.at("params"), nlohmann::json::parse(R"(["tab\there", 7])"));
  EXPECT_EQ(second.at("message"), "quote \" and\nnewline tab\there");
  // Without parameters the field is still there, as an empty array.
  EXPECT_EQ(nlohmann::json::parse(lines[2]).at("params"), nlohmann::json::array());
}

TEST(EventLog, ConcurrentWritersNeverInterleaveLines) {
  ZV_Test::TempDir dir;
  ZV_Test::EventFile file(dir.file("events.jsonl"));
  // No filters are set, and the default lets the writers' error events through.
  Log log(sink("jsonl:" + file.path()));
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // The filler goes into both "params" and "message", so each line is over 6000 characters long.
  const std::string filler(3000, 'x');  // longer than a pipe's atomic write
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // taken by reference and stays alive until the joins below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own range of ids, so thread 3 writes 600 to 799 and no id is used
        // twice.
        log->report_event("ZV_TEST", static_cast<CORBA::ULong>(t * kEach + i), PRIORITY_ERROR,
                          "%0 %1", params(filler.c_str(), CORBA::Long(t * kEach + i)));
      }
    });
  }
  for (std::thread& w : writers) w.join();

  const std::vector<nlohmann::json> events = file.events();  // throws on a torn line
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<int> ids;
  for (const auto& e : events) {
    const int id = e.at("id").get<int>();
    ids.insert(id);
    // The id and the message come from the same event, so a mix of two events would not match.
    EXPECT_EQ(e.at("message"), filler + " " + std::to_string(id));
  }
  // 1600 different ids among 1600 events means that none was lost or written twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(EventLog, IsTheOrbsEventLog) {
  ZV_Test::TempDir dir;
  ZV_Test::EventFile file(dir.file("events.jsonl"));
  ZV_CORBA::ORBInitOptions options;
  // An override reaches into the filter table with the same colon path that a lookup uses, and a
  // list value stands for a TOML array.
  options.overrides = {{"event_log:sink", std::string("jsonl:" + file.path())},
                       {"event_log:filters:ZV_OTS_VESK", ZV_Config::StringList{"info"}}};
  ZV_PlatformTest::ScopedOrb orb(ZV_PlatformTest::init_orb("app", {}, &options));
  ZV_Logging::EventLog_var log = ZV_Logging::EventLog::_narrow(
      CORBA::Object_var(orb->resolve_initial_references("ZV_EventLog")).in());
  ASSERT_FALSE(CORBA::is_nil(log.in()));
  EXPECT_EQ(log->enabled_priorities("ZV_OTS_VESK"), PRIORITY_INFO);
  log->report_event("ZV_OTS_VESK", 206, PRIORITY_INFO, "ready", params());
  // The event is read while the ORB is still running, so it must reach the file without waiting
  // for shutdown.
  EXPECT_EQ(file.ids(), std::vector<int>{206});
}

}  // namespace
