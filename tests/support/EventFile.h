// ZV_Test::EventFile: the events a JSON-lines event-log sink has written,
// and the settings that make an ORB's event log write them there.
#ifndef ZV_TESTS_SUPPORT_EVENT_FILE_H
#define ZV_TESTS_SUPPORT_EVENT_FILE_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/Value.h"

namespace ZV_Test {

class EventFile {
 public:
  using Settings = std::vector<std::pair<std::string, ZV_Config::Value>>;
  // The priorities of the service's events that tests log unless they say
  // otherwise: info and error.
  static constexpr std::int64_t kInfoAndError = 17;

  explicit EventFile(std::string path) : m_path(std::move(path)) {}

  // Configuration overrides for an ORB: its event log writes every
  // subsystem's events to `path` as JSON lines, the service's
  // (ZV_OTS_VESK) with the priorities in `filter`.
  static Settings settings_for(const std::string& path, std::int64_t filter = kInfoAndError);
  // The same for this file.
  Settings settings(std::int64_t filter = kInfoAndError) const {
    return settings_for(m_path, filter);
  }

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
