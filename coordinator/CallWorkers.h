// ZV_OTS_Vesk_CallWorkers: threads kept for the participant calls that a
// completion makes at once (TwoPhaseCommit's), so that handing a call to a
// thread costs a wake-up instead of a thread's start.
//
// run() gives the task to an idle worker, or starts a new thread for it
// when none is idle: it never waits for a worker. That matters: a task may
// itself complete a transaction whose calls are handed here (a colocated
// subordinate coordinator prepares its own resources), and a task waiting
// for a worker that only the tasks above it could free would wait for
// ever. A worker idle for `linger` ends; at most `max_idle` stay idle, the
// others end when their task is done.
//
// The workers are detached: the process's object (shared()) is never
// destroyed, so that a worker still waiting at the process's exit touches
// nothing that is gone; an object of one's own (a test's) ends its workers
// when it goes. A task should not let an exception out (it is caught and
// dropped) and must signal its own end to whoever waits for it.
//
// Thread-safe. m_mutex is innermost: held only to hand over a task, never
// while one runs.
#ifndef ZV_COORDINATOR_CALL_WORKERS_H
#define ZV_COORDINATOR_CALL_WORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "platform/base/ZV_Mutex.h"

class ZV_OTS_Vesk_CallWorkers {
 public:
  // The process's workers (made at the first call).
  static ZV_OTS_Vesk_CallWorkers& shared();

  ZV_OTS_Vesk_CallWorkers(std::size_t max_idle, std::chrono::milliseconds linger);
  // Ends the workers, the idle ones at once, a busy one once its task is
  // done, and waits for them; run() must not be called any more.
  ~ZV_OTS_Vesk_CallWorkers();
  ZV_OTS_Vesk_CallWorkers(const ZV_OTS_Vesk_CallWorkers&) = delete;
  ZV_OTS_Vesk_CallWorkers& operator=(const ZV_OTS_Vesk_CallWorkers&) = delete;

  // Runs `task` on a worker, at once; false (the task not run) when no
  // worker was idle and no thread could be started.
  bool run(std::function<void()> task) ZV_EXCLUDES(m_mutex);

  // Workers waiting for a task now (for tests).
  std::size_t idle() const ZV_EXCLUDES(m_mutex);

 private:
  // A worker's life: `first`, then the tasks handed to it while idle.
  void work(std::function<void()> first) ZV_EXCLUDES(m_mutex);

  const std::size_t m_max_idle;
  const std::chrono::milliseconds m_linger;

  // Innermost; guards the fields below. Invariant: the workers waiting in
  // work() are m_free + m_tasks.size() (each task queued is promised to
  // one of them).
  mutable ZV_Mutex m_mutex;
  std::condition_variable_any m_wake;  // a task was queued, or stopping; waited on with m_mutex
  std::condition_variable_any m_gone;  // a worker ended; waited on with m_mutex
  std::deque<std::function<void()>> m_tasks ZV_GUARDED_BY(m_mutex);
  std::size_t m_free ZV_GUARDED_BY(m_mutex) = 0;  // waiting workers no task is promised to
  std::size_t m_live ZV_GUARDED_BY(m_mutex) = 0;  // workers started and not ended
  bool m_stopping ZV_GUARDED_BY(m_mutex) = false;  // the destructor runs
};

#endif
