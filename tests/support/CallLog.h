// ZV_Test::CallLog: a thread-safe record of participant calls, in order.
#ifndef ZV_TESTS_SUPPORT_CALL_LOG_H
#define ZV_TESTS_SUPPORT_CALL_LOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ZV_Test {

class CallLog {
 public:
  void add(const std::string& call);
  std::vector<std::string> calls();
  void clear();
  // Waits until at least `count` calls are recorded; false on time-out.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until `call` is recorded; false on time-out.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_calls;
};

}  // namespace ZV_Test

#endif
