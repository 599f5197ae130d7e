/*
 * Records calls from several threads as two parallel vectors under one mutex, the text in one and
 * the calling thread in the other at the same index. Each new entry wakes the waiting methods,
 * which check their condition again. The serial view works on copies and rearranges only the runs
 * between completion steps, so that a test can compare concurrent calls with one fixed order.
 */
#include "tests/support/CallLog.h"

#include <algorithm>

namespace ZV_Test {

void CallLog::add(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    m_threads.push_back(std::this_thread::get_id());
  }
  m_cond.notify_all();
}

std::vector<std::string> CallLog::calls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
  m_threads.clear();
}

// With `decide` as a step, b.prepare, a.prepare, decide, b.commit, a.commit becomes a.prepare,
// b.prepare, decide, a.commit, b.commit. Copies are taken first so that the callbacks run without
// the lock.
std::vector<std::string> CallLog::calls_in_serial_order(
    const std::function<bool(const std::string&)>& is_step,
    const std::function<int(const std::string&)>& phase_of) {
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls = m_calls;
    threads = m_threads;
  }
  struct Key {
    // Stays -1 for an entry with no participant entry before it on its thread in this run; it then
    // sorts ahead of phases from 0 up.
    int phase = -1;
    std::string participant;
    bool operator<(const Key& o) const {
      return phase != o.phase ? phase < o.phase : participant < o.participant;
    }
  };
  std::vector<std::string> result;
  std::size_t begin = 0;
  while (begin < calls.size()) {
    if (is_step(calls[begin])) {
      result.push_back(calls[begin++]);
      continue;
    }
    std::size_t end = begin;
    while (end < calls.size() && !is_step(calls[end])) ++end;
    std::vector<std::pair<Key, std::string>> keyed;
    std::vector<std::pair<std::thread::id, Key>> last;  // per thread
    for (std::size_t i = begin; i < end; ++i) {
      const std::string& call = calls[i];
      auto on_thread = std::find_if(last.begin(), last.end(),
                                    [&](const auto& l) { return l.first == threads[i]; });
      const std::size_t dot = call.find('.');
      const std::string prefix = dot == std::string::npos ? "" : call.substr(0, dot);
      Key key;
      if (!prefix.empty() && prefix != "log" && prefix != "at") {
        key = Key{phase_of(call), prefix};
        if (on_thread == last.end()) {
          last.emplace_back(threads[i], key);
        } else {
          on_thread->second = key;
        }
      } else if (on_thread != last.end()) {
        key = on_thread->second;
      }
      keyed.emplace_back(key, call);
    }
    // Must be stable: entries with equal keys keep the order in which they were recorded.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& k : keyed) result.push_back(std::move(k.second));
    begin = end;
  }
  return result;
}

// Calls recorded before the wait count too, as the condition is tested before blocking.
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
