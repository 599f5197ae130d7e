// Threads of the platform: ZV_ThreadBody (what a thread runs), ZV_Thread (a
// handle to a started thread) and ZV_ThreadFactory (starts threads).
#ifndef ZV_BASE_ZV_THREAD_H
#define ZV_BASE_ZV_THREAD_H

#include <pthread.h>

#include <cstddef>

// What a thread runs. The body must outlive the thread.
class ZV_ThreadBody {
 public:
  virtual ~ZV_ThreadBody();
  // The thread's entry point. Its result is what ZV_Thread::join returns.
  // An exception that leaves run() is caught and dropped (the result is then
  // null); it never terminates the process.
  virtual void* run() = 0;
};

// A handle to a thread. Empty until a started thread is assigned to it;
// movable, not copyable. Destroying a handle of a joinable thread that was
// never joined detaches it.
class ZV_Thread {
 public:
  ZV_Thread() = default;
  ~ZV_Thread();
  ZV_Thread(ZV_Thread&& other) noexcept;
  ZV_Thread& operator=(ZV_Thread&& other) noexcept;
  ZV_Thread(const ZV_Thread&) = delete;
  ZV_Thread& operator=(const ZV_Thread&) = delete;

  // True while no thread is assigned.
  bool empty() const { return !m_started; }

  // Waits until the thread's run() has returned and gives back its result.
  // The handle is empty afterwards. Must not be called by the thread itself
  // nor on an empty or detached handle (returns null then).
  void* join();

  // Lets the thread end on its own; the handle is empty afterwards.
  void detach();

  // True when called by the thread this handle refers to.
  bool is_current() const;

 private:
  friend class ZV_ThreadFactory;
  pthread_t m_thread{};
  bool m_started = false;
  bool m_joinable = false;
};

class ZV_ThreadFactory {
 public:
  // Detach states accepted by smf_start.
  static constexpr int DETACHED = 0;
  static constexpr int JOINABLE = 1;

  // Starts a thread that runs body.run(). `detach_state` JOINABLE (1) lets
  // the thread be joined through the returned handle; DETACHED (0) lets it
  // end on its own. `stack_size` 0 takes the system default. The body is not
  // owned. Throws std::system_error when the thread cannot be started.
  static ZV_Thread smf_start(ZV_ThreadBody& body, int detach_state,
                             std::size_t stack_size);
};

#endif
