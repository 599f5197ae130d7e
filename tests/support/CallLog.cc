/*
 * Appends call names to a list under one mutex, and lets other threads copy it, empty it or block
 * until it holds enough calls or a particular one.
 */
#include "tests/support/CallLog.h"

#include <algorithm>

namespace ZV_Test {

void CallLog::add(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }
  // Wakes all waiters, since each may be waiting for a different call or count.
  m_cond.notify_all();
}

std::vector<std::string> CallLog::calls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

bool CallLog::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
}

bool CallLog::wait_for(const std::string& call, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, timeout, [&] {
    return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
  });
}

}  // namespace ZV_Test
