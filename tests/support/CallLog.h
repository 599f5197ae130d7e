// ZV_Test::CallLog: a thread-safe record of participant calls, in order,
// each with the thread that made it.
#ifndef ZV_TESTS_SUPPORT_CALL_LOG_H
#define ZV_TESTS_SUPPORT_CALL_LOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ZV_Test {

class CallLog {
 public:
  void add(const std::string& call);
  std::vector<std::string> calls();
  // The calls as they would have come had the participants been called
  // one after another, for a completion that calls them at once: between
  // two entries that `is_step` says are steps of the completion itself
  // (a decision recorded, a synchronization, ...), the entries of each
  // participant "NAME.call" by their phase (`phase_of` the entry: the
  // calls of a later phase start once those of an earlier one are done),
  // then together by participant, in the order of their names, each
  // keeping its own order; any other entry (made inside a participant's
  // call, such as a heuristic recorded for it) goes with the participant
  // entry that came last before it on the same thread.
  std::vector<std::string> calls_in_serial_order(
      const std::function<bool(const std::string&)>& is_step,
      const std::function<int(const std::string&)>& phase_of);
  void clear();
  // Waits until at least `count` calls are recorded; false on time-out.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until `call` is recorded; false on time-out.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_calls;
  std::vector<std::thread::id> m_threads;  // of each call
};

}  // namespace ZV_Test

#endif
