// ZV_Test::EventFile: the events a JSON-lines event-log sink has written.
#ifndef ZV_TESTS_SUPPORT_EVENT_FILE_H
#define ZV_TESTS_SUPPORT_EVENT_FILE_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace ZV_Test {

class EventFile {
 public:
  explicit EventFile(std::string path) : m_path(std::move(path)) {}

  // Every complete line parsed, in order (a partial last line is skipped).
  std::vector<nlohmann::json> events() const;
  // The ids of the events of `subsystem` ("" for all), in order.
  std::vector<int> ids(const std::string& subsystem = "ZV_OTS_VESK") const;
  // Waits until an event with `id` has been written; false on time-out.
  bool wait_for(int id, std::chrono::milliseconds timeout) const;
  // The events with `id`.
  std::vector<nlohmann::json> with_id(int id) const;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace ZV_Test

#endif
