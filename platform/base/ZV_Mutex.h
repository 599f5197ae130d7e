// ZV_Mutex: the platform's mutual-exclusion lock, and three scoped helpers.
//
// Not recursive: no thread may lock a mutex it already holds. Every lock of
// the system is one of these (ZV_Mutex itself, built on a standard mutex,
// aside); each
// declaration says where it stands in the lock order and, with
// ZV_GUARDED_BY on the fields, what it guards. A condition variable waits on
// one through std::condition_variable_any and a ZV_MutexUniqueLock.
//
// ZV_Mutex is a capability for clang's thread-safety analysis
// (platform/base/ThreadAnnotations.h), and the helpers are scoped
// capabilities, so that the analysis knows which lock is held where.
#ifndef ZV_BASE_ZV_MUTEX_H
#define ZV_BASE_ZV_MUTEX_H

#include <mutex>

#include "platform/base/ThreadAnnotations.h"

class ZV_CAPABILITY("mutex") ZV_Mutex {
 public:
  ZV_Mutex() = default;
  ~ZV_Mutex() = default;
  ZV_Mutex(const ZV_Mutex&) = delete;
  ZV_Mutex& operator=(const ZV_Mutex&) = delete;

  // Blocks until the calling thread holds the mutex.
  void lock() ZV_ACQUIRE() { m_mutex.lock(); }
  // Releases the mutex; the calling thread must hold it.
  void unlock() ZV_RELEASE() { m_mutex.unlock(); }
  // Takes the mutex if it is free; whether it did.
  bool try_lock() ZV_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Holds `mutex` for the lifetime of the object.
class ZV_SCOPED_CAPABILITY ZV_MutexLock {
 public:
  explicit ZV_MutexLock(ZV_Mutex& mutex) ZV_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~ZV_MutexLock() ZV_RELEASE() { m_mutex.unlock(); }
  ZV_MutexLock(const ZV_MutexLock&) = delete;
  ZV_MutexLock& operator=(const ZV_MutexLock&) = delete;

 private:
  ZV_Mutex& m_mutex;
};

// Releases a held `mutex` for the lifetime of the object and takes it again
// on the way out, exceptions included. Used around calls that must not run
// under a lock (calls to participants, for example). For the analysis the
// mutex is not held inside the object's scope, so a guarded field used
// there is reported.
class ZV_SCOPED_CAPABILITY ZV_MutexUnlock {
 public:
  explicit ZV_MutexUnlock(ZV_Mutex& mutex) ZV_RELEASE(mutex) : m_mutex(mutex) { m_mutex.unlock(); }
  ~ZV_MutexUnlock() ZV_RELEASE() { m_mutex.lock(); }
  ZV_MutexUnlock(const ZV_MutexUnlock&) = delete;
  ZV_MutexUnlock& operator=(const ZV_MutexUnlock&) = delete;

 private:
  ZV_Mutex& m_mutex;
};

// Holds `mutex` from its construction to its destruction, except between an
// unlock() and the next lock(): the lock a std::condition_variable_any
// waits with (the wait releases and takes it again, which the analysis
// does not see; for it the mutex stays held across a wait, which is what
// the caller sees too). Not movable: it belongs to the scope that made it.
class ZV_SCOPED_CAPABILITY ZV_MutexUniqueLock {
 public:
  explicit ZV_MutexUniqueLock(ZV_Mutex& mutex) ZV_ACQUIRE(mutex) : m_mutex(mutex) { lock(); }
  ~ZV_MutexUniqueLock() ZV_RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  ZV_MutexUniqueLock(const ZV_MutexUniqueLock&) = delete;
  ZV_MutexUniqueLock& operator=(const ZV_MutexUniqueLock&) = delete;

  // Takes the mutex again; the object must not hold it.
  void lock() ZV_ACQUIRE() {
    m_mutex.lock();
    m_held = true;
  }
  // Releases the mutex; the object must hold it.
  void unlock() ZV_RELEASE() {
    m_held = false;
    m_mutex.unlock();
  }

 private:
  ZV_Mutex& m_mutex;
  bool m_held = false;
};

#endif
