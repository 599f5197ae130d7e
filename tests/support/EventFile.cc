/*
 * Reads a JSON-lines event log back while it may still be growing. events() opens and parses the
 * whole file on each call, and the other readers filter its result, so nothing is cached and a
 * later call sees later events.
 */
#include "tests/support/EventFile.h"

#include <fstream>
#include <thread>

namespace ZV_Test {

EventFile::Settings EventFile::settings_for(const std::string& path, std::int64_t filter) {
  return {{"event_log:sink", ZV_Config::Value(std::string("jsonl:") + path)},
          {"event_log:filters:ZV_OTS_VESK", ZV_Config::Value(filter)}};
}

std::vector<nlohmann::json> EventFile::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(m_path);
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof only when the text ended before a newline, so half an object never reaches
    // parse(), which would throw on it.
    if (in.eof()) break;  // no newline yet: still being written
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<int> EventFile::ids(const std::string& subsystem) const {
  std::vector<int> out;
  for (const auto& e : events()) {
    if (subsystem.empty() || e.at("subsystem") == subsystem) out.push_back(e.at("id").get<int>());
  }
  return out;
}

std::vector<nlohmann::json> EventFile::with_id(int id) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    if (e.at("id").get<int>() == id) out.push_back(e);
  }
  return out;
}

bool EventFile::wait_for(int id, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The file is read at least once, even with a zero timeout.
  do {
    if (!with_id(id).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace ZV_Test
