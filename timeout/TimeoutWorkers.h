// ZV_OTS_Vesk_TimeoutWorkers: the threads that call the handlers of one
// time-out manager's due records, and the queue of due records that wait
// for them.
//
// The manager's thread only decides what is due and queues it here; a
// handler's remote calls (a time-out's rollback, a superior ping) run on a
// worker, so that a participant or superior that hangs holds one worker,
// not the time-out of every other record. Records leave the queue in the
// order they were queued (a pass queues them in their due order).
//
// Size: no worker runs before the first record is queued. A worker is
// started whenever a record is queued that the workers running cannot take
// at once (every one is busy or already claimed by another queued record),
// up to `most`; workers beyond `core` end after `linger` without work. By
// default 4 stay and 16 at most: a few participants or superiors that hang
// (each holds a worker up to the call time-out) leave enough workers for
// every other time-out, and an ORB whose peers all hang does not fill its
// process with threads. When the `most` workers are all busy, further due
// records wait in the queue, in due order, for the first worker that is
// free, and the manager's thread still never waits for them. When no
// worker can be started (the system refuses a thread), the records wait
// for a worker that ends its handler, or for the manager's next try (see
// grow).
//
// Lifetime: each worker holds a use of the manager (the owner of this pool)
// while it calls a handler, so that a handler may drop every other use:
// the manager then goes once the handler has returned, on that worker,
// which ends without touching the pool again.
//
// Lock: everything here is guarded by the manager's mutex, given at
// construction (innermost: owners hold their own lock when they schedule or
// cancel). The operations say whether the caller holds it; handlers are
// called without it.
#ifndef ZV_TIMEOUT_TIMEOUT_WORKERS_H
#define ZV_TIMEOUT_TIMEOUT_WORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <vector>
#include <memory>
#include <thread>

#include "platform/base/ZV_Mutex.h"

class ZV_OTS_Vesk_Timeout;
class ZV_OTS_Vesk_TimeoutHandler;

class ZV_OTS_Vesk_TimeoutWorkers {
 public:
  struct Bounds {
    std::size_t core = 4;    // workers that stay once started
    std::size_t most = 16;   // workers at most (at least 1)
    std::chrono::milliseconds linger{10000};  // idle time after which a worker beyond `core` ends
  };

  // A pool within `bounds` whose lock is `mutex` (the manager's, which
  // outlives the pool). Starts no thread.
  ZV_OTS_Vesk_TimeoutWorkers(ZV_Mutex& mutex, Bounds bounds);
  // The caller has called stop() and join() (the manager's destructor
  // does). Records still queued are neither called back nor touched.
  ~ZV_OTS_Vesk_TimeoutWorkers();
  ZV_OTS_Vesk_TimeoutWorkers(const ZV_OTS_Vesk_TimeoutWorkers&) = delete;
  ZV_OTS_Vesk_TimeoutWorkers& operator=(const ZV_OTS_Vesk_TimeoutWorkers&) = delete;

  // Puts `record` (on no list) at the back of the queue and wakes a worker
  // that waits. After stop() the record is left nowhere instead. Needs the
  // mutex.
  void queue(ZV_OTS_Vesk_Timeout* record);

  // Takes `record` (queued) out of the queue: it is nowhere afterwards and
  // is never called back. O(1). Needs the mutex.
  void withdraw(ZV_OTS_Vesk_Timeout* record);

  // Starts the workers that the queued records need (see the file comment),
  // each holding `owner` (a weak use of the manager; empty when the manager
  // is not shared, which then outlives the workers). A thread that cannot
  // be started is left for the next call; wanted() says whether one is
  // missing. Nothing after stop(). Needs the mutex; a new worker takes it
  // once the caller lets go. Starting threads under the mutex holds up the
  // owners' schedule and cancel for that moment, only when the pool grows.
  void grow(const std::weak_ptr<const void>& owner, bool shared);

  // Whether records wait that a worker could take if one could be started.
  // Needs the mutex.
  bool wanted() const;

  // Calls the queued records' handlers on the calling thread, front first,
  // until the queue is empty (records queued meanwhile included): a manager
  // driven by its caller runs its passes so. Called without the mutex.
  void run_here() ZV_EXCLUDES(m_mutex);
  // For a driven manager: takes every queued record as a worker would,
  // without calling it, and returns their handlers in order; the caller
  // calls them when it likes (a test of a callback that comes late).
  std::vector<ZV_OTS_Vesk_TimeoutHandler*> take_all() ZV_EXCLUDES(m_mutex);

  // No record is taken from now on: the queue is dropped (its records are
  // nowhere, never called back), workers that wait end now and workers in a
  // handler end after it. Idempotent. Needs the mutex.
  void stop();

  // After stop(): waits until every worker has ended, except the calling
  // thread when it is a worker (that one is let go; it touches nothing
  // once it is done). Concurrent callers must be serialised by the caller.
  // Called without the mutex.
  void join() ZV_EXCLUDES(m_mutex);

  // Waits for the workers that ended after `linger` to finish ending (a
  // moment: they take no lock on the way out). Called without the mutex,
  // by the manager's thread.
  void collect() ZV_EXCLUDES(m_mutex);

  // Whether the calling thread is one of this pool's workers. No lock.
  bool on_worker() const;



  // Diagnostics (need the mutex): workers running, workers in a handler,
  // records queued.
  std::size_t size() const {
    assert_held();
    return m_count;
  }
  std::size_t busy() const {
    assert_held();
    return m_busy;
  }
  std::size_t queued() const {
    assert_held();
    return m_queued;
  }

 private:
  using Threads = std::list<std::thread>;

  // The operations that need the mutex and that the manager calls, holding
  // its own m_mutex, begin with this: the analysis cannot see that the two
  // names are one mutex. No-op.
  void assert_held() const ZV_ASSERT_CAPABILITY(m_mutex) {}

  // A worker's loop; `self` is its handle's place in m_threads.
  void work(Threads::iterator self, std::weak_ptr<const void> owner, bool shared)
      ZV_EXCLUDES(m_mutex);
  // Takes the queue's first record for a call: it is taken from then on.
  // Needs the mutex.
  ZV_OTS_Vesk_Timeout* take_first() ZV_REQUIRES(m_mutex);

  ZV_Mutex& m_mutex;  // the manager's; guards everything below but m_bounds
  const Bounds m_bounds;
  std::condition_variable_any m_work;  // workers wait here for a record or the stop
  // The queue, through the records' links.
  ZV_OTS_Vesk_Timeout* m_first ZV_GUARDED_BY(m_mutex) = nullptr;
  ZV_OTS_Vesk_Timeout* m_last ZV_GUARDED_BY(m_mutex) = nullptr;
  std::size_t m_queued ZV_GUARDED_BY(m_mutex) = 0;
  std::size_t m_count ZV_GUARDED_BY(m_mutex) = 0;  // workers running (busy or waiting)
  std::size_t m_busy ZV_GUARDED_BY(m_mutex) = 0;   // workers in a handler
  Threads m_threads ZV_GUARDED_BY(m_mutex);  // the running workers' handles
  // Handles of workers that ended after `linger`, to join.
  Threads m_retired ZV_GUARDED_BY(m_mutex);
  bool m_stopped ZV_GUARDED_BY(m_mutex) = false;
};

#endif
