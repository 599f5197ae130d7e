/*
 * Runs a body's run() on a POSIX thread and tracks who must release that thread. The factory fills
 * a handle, and two flags in it decide whether join, detach or destruction still has anything to
 * do. Moving a handle clears the source's flags, so one handle at a time answers for a joinable
 * thread.
 */
#include "platform/base/ZV_Thread.h"

#include <cerrno>
#include <system_error>
#include <utility>

ZV_ThreadBody::~ZV_ThreadBody() = default;

namespace {

void* thread_entry(void* arg) {
  ZV_ThreadBody* body = static_cast<ZV_ThreadBody*>(arg);
  try {
    return body->run();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

ZV_Thread::~ZV_Thread() {
  if (m_started && m_joinable) pthread_detach(m_thread);
}

ZV_Thread::ZV_Thread(ZV_Thread&& other) noexcept
    : m_thread(other.m_thread),
      m_started(std::exchange(other.m_started, false)),
      m_joinable(std::exchange(other.m_joinable, false)) {}

ZV_Thread& ZV_Thread::operator=(ZV_Thread&& other) noexcept {
  if (this != &other) {
    // The thread this handle held is detached before its id is overwritten; afterwards nothing
    // could join or release it.
    if (m_started && m_joinable) pthread_detach(m_thread);
    m_thread = other.m_thread;
    m_started = std::exchange(other.m_started, false);
    m_joinable = std::exchange(other.m_joinable, false);
  }
  return *this;
}

void* ZV_Thread::join() {
  if (!m_started || !m_joinable) return nullptr;
  void* result = nullptr;
  pthread_join(m_thread, &result);
  m_started = false;
  m_joinable = false;
  return result;
}

void ZV_Thread::detach() {
  if (m_started && m_joinable) pthread_detach(m_thread);
  m_started = false;
  m_joinable = false;
}

bool ZV_Thread::is_current() const {
  // An empty handle holds no meaningful id, so m_started is tested before comparing.
  return m_started && pthread_equal(m_thread, pthread_self()) != 0;
}

ZV_Thread ZV_ThreadFactory::smf_start(ZV_ThreadBody& body, int detach_state,
                                      std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const bool joinable = detach_state == JOINABLE;
  pthread_attr_setdetachstate(
      &attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  ZV_Thread thread;
  const int rc = pthread_create(&thread.m_thread, &attr, thread_entry, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Set only after pthread_create succeeds: on the throw above, the handle is still empty and its
  // destructor does nothing.
  thread.m_started = true;
  thread.m_joinable = joinable;
  return thread;
}
