// ZV_Mutex: the platform's mutual-exclusion lock, and two scoped helpers.
//
// Not recursive: no thread may lock a mutex it already holds. Every lock of
// the system is one of these (the platform's own primitives built on a
// standard mutex, ZV_Mutex itself and ZV_TimedSemaphore, aside); each
// declaration says where it stands in the lock order. A condition variable
// waits on one through std::condition_variable_any and
// std::unique_lock<ZV_Mutex>.
#ifndef ZV_BASE_ZV_MUTEX_H
#define ZV_BASE_ZV_MUTEX_H

#include <mutex>

class ZV_Mutex {
 public:
  ZV_Mutex() = default;
  ~ZV_Mutex() = default;
  ZV_Mutex(const ZV_Mutex&) = delete;
  ZV_Mutex& operator=(const ZV_Mutex&) = delete;

  // Blocks until the calling thread holds the mutex.
  void lock() { m_mutex.lock(); }
  // Releases the mutex; the calling thread must hold it.
  void unlock() { m_mutex.unlock(); }
  // Takes the mutex if it is free; whether it did.
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Holds `mutex` for the lifetime of the object.
class ZV_MutexLock {
 public:
  explicit ZV_MutexLock(ZV_Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~ZV_MutexLock() { m_mutex.unlock(); }
  ZV_MutexLock(const ZV_MutexLock&) = delete;
  ZV_MutexLock& operator=(const ZV_MutexLock&) = delete;

 private:
  ZV_Mutex& m_mutex;
};

// Releases a held `mutex` for the lifetime of the object and takes it again
// on the way out, exceptions included. Used around calls that must not run
// under a lock (calls to participants, for example).
class ZV_MutexUnlock {
 public:
  explicit ZV_MutexUnlock(ZV_Mutex& mutex) : m_mutex(mutex) { m_mutex.unlock(); }
  ~ZV_MutexUnlock() { m_mutex.lock(); }
  ZV_MutexUnlock(const ZV_MutexUnlock&) = delete;
  ZV_MutexUnlock& operator=(const ZV_MutexUnlock&) = delete;

 private:
  ZV_Mutex& m_mutex;
};

#endif
