#include "timeout/TimeoutManager.h"
#include "platform/base/ThreadName.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// The manager whose deciding thread this is, if any.
thread_local const ZV_OTS_Vesk_TimeoutManager* t_deciding = nullptr;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The thread never sleeps longer than this at once, so that a tick far
// away needs no date arithmetic near the clock's end.
constexpr std::chrono::hours kLongestSleep{1};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMax / b ? kMax : a * b;
}

}  // namespace

ZV_OTS_Vesk_TimeoutManager::ZV_OTS_Vesk_TimeoutManager(CORBA::Long period_ms, Bounds workers)
    : m_period(period_ms > 0 ? period_ms : 0),
      m_driven(false),
      m_epoch(Clock::now()),
      m_workers(m_mutex, workers) {}

ZV_OTS_Vesk_TimeoutManager::ZV_OTS_Vesk_TimeoutManager(CORBA::Long period_ms, Driven)
    : m_period(period_ms > 0 ? period_ms : 0),
      m_driven(true),
      m_epoch(Clock::now()),
      m_workers(m_mutex, Bounds{}) {}

ZV_OTS_Vesk_TimeoutManager::~ZV_OTS_Vesk_TimeoutManager() {
  {
    ZV_MutexLock lock(m_mutex);
    m_stopped = true;
    m_workers.stop();
    m_decide.notify_all();
  }
  join_threads();
}

void ZV_OTS_Vesk_TimeoutManager::stop() {
  {
    ZV_MutexLock lock(m_mutex);
    m_stopped = true;
    m_workers.stop();
    m_decide.notify_all();
    // Workers are started by the thread's passes only.
    if (!m_thread_started) return;
  }
  // On one of the manager's own threads (a handler; a subclass's destructor
  // when the last use went after a pass) stop cannot wait for that thread,
  // nor, in a handler that may hold its owner's lock, for handlers that may
  // wait for that lock. The thread ends after it, and whoever stops or
  // destroys the manager later waits.
  if (t_deciding == this || m_workers.on_worker()) return;
  join_threads();
}

void ZV_OTS_Vesk_TimeoutManager::join_threads() {
  // A second caller waits here until the first has seen every thread end.
  ZV_MutexLock join_lock(m_join_mutex);
  std::thread thread;
  {
    ZV_MutexLock lock(m_mutex);
    thread = std::move(m_thread);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the destructor runs on it: it ends once it returns
    } else {
      thread.join();
    }
  }
  m_workers.join();
}

std::uint64_t ZV_OTS_Vesk_TimeoutManager::current_tick() const {
  if (m_driven) return m_driven_tick;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now() - m_epoch).count();
  return since > 0 ? static_cast<std::uint64_t>(since) / static_cast<std::uint64_t>(m_period) : 0;
}

ZV_OTS_Vesk_TimeoutManager::Clock::duration ZV_OTS_Vesk_TimeoutManager::until(
    std::uint64_t tick) const {
  const Clock::duration elapsed = std::max(now() - m_epoch, Clock::duration::zero());
  // In whole milliseconds from the epoch, as current_tick counts them.
  const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::uint64_t due_ms = saturating_mul(tick, static_cast<std::uint64_t>(m_period));
  const std::uint64_t longest_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kLongestSleep).count());
  if (due_ms > saturating_add(elapsed_ms, longest_ms)) return kLongestSleep;
  const Clock::duration left = std::chrono::milliseconds(due_ms) - elapsed;
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

void ZV_OTS_Vesk_TimeoutManager::schedule(ZV_OTS_Vesk_Timeout* record) {
  ZV_MutexLock lock(m_mutex);
  if (m_period == 0 || m_stopped || record->m_place != ZV_OTS_Vesk_Timeout::Place::kNowhere) {
    return;
  }
  if (!m_driven && !m_thread_started) {
    const bool shared = !weak_from_this().expired();
    m_thread = std::thread(&ZV_OTS_Vesk_TimeoutManager::run, this, weak_from_this(), shared);
    m_thread_started = true;
  }
  // Whole periods, rounded up, and one more: the tick under way has partly
  // gone already, so the record never fires early.
  const std::uint64_t period = static_cast<std::uint64_t>(m_period);
  const std::uint64_t d = record->duration_ms;
  const std::uint64_t ticks = saturating_add(d / period + (d % period != 0 ? 1 : 0), 1);
  const std::uint64_t tick = saturating_add(current_tick(), ticks);
  m_schedule.add(record, tick);
  record->m_place = ZV_OTS_Vesk_Timeout::Place::kListed;
  // Only a record due before the tick the thread sleeps for changes its
  // plan; most records go behind it and wake nobody.
  if (tick < m_planned) {
    m_planned = tick;
    m_decide.notify_one();
  }
}

bool ZV_OTS_Vesk_TimeoutManager::cancel(ZV_OTS_Vesk_Timeout* record) {
  ZV_MutexLock lock(m_mutex);
  switch (record->m_place) {
    case ZV_OTS_Vesk_Timeout::Place::kListed:
      m_schedule.remove(record);
      record->m_place = ZV_OTS_Vesk_Timeout::Place::kNowhere;
      return true;
    case ZV_OTS_Vesk_Timeout::Place::kQueued:
      m_workers.withdraw(record);
      return true;
    case ZV_OTS_Vesk_Timeout::Place::kNowhere:
      return true;
    case ZV_OTS_Vesk_Timeout::Place::kTaken:
      break;
  }
  return false;
}

void ZV_OTS_Vesk_TimeoutManager::hand_due(std::uint64_t tick) {
  while (ZV_OTS_Vesk_Timeout* record = m_schedule.take_due(tick)) m_workers.queue(record);
}

void ZV_OTS_Vesk_TimeoutManager::run(std::weak_ptr<ZV_OTS_Vesk_TimeoutManager> owner,
                                     bool shared) {
  ZV_ThreadName::set("zv-timeouts");
  t_deciding = this;
  const Clock::duration period = std::chrono::milliseconds(m_period);
  ZV_MutexUniqueLock lock(m_mutex);
  while (!m_stopped) {
    // Records that wait for a worker the system refused: try again, and
    // then at least once per period while they wait.
    if (m_workers.wanted()) m_workers.grow(owner, shared);
    std::optional<Clock::duration> sleep;  // none: until woken
    m_planned = kMax;
    if (!m_schedule.empty()) {
      m_planned = m_schedule.first_tick();
      sleep = until(m_planned);
    }
    if (m_workers.wanted()) sleep = std::min(sleep.value_or(period), period);
    if (!sleep) {
      m_decide.wait(lock);
      continue;
    }
    if (*sleep > Clock::duration::zero()) {
      // Woken early (a new earliest record, the clock moved, stop) or not:
      // the plan is made again.
      m_decide.wait_for(lock, *sleep);
      continue;
    }
    // A pass, holding a use of the manager (see the header). No use left:
    // the manager is being destroyed on another thread, which stops it and
    // waits for this one.
    std::shared_ptr<ZV_OTS_Vesk_TimeoutManager> use;
    if (shared) {
      use = owner.lock();
      if (!use) {
        m_decide.wait(lock, [this]() ZV_REQUIRES(m_mutex) { return m_stopped; });
        break;
      }
    }
    hand_due(current_tick());
    m_workers.grow(owner, shared);
    ++m_passes;
    lock.unlock();
    m_workers.collect();
    use.reset();  // may destroy the manager, here
    if (shared && owner.expired()) return;
    lock.lock();
  }
}

std::vector<ZV_OTS_Vesk_TimeoutHandler*> ZV_OTS_Vesk_TimeoutManager::pass_without_calls() {
  {
    ZV_MutexLock lock(m_mutex);
    if (m_stopped) return {};
    ++m_driven_tick;
    hand_due(m_driven_tick);
    ++m_passes;
  }
  return m_workers.take_all();
}

void ZV_OTS_Vesk_TimeoutManager::pass() {
  {
    ZV_MutexLock lock(m_mutex);
    if (m_stopped) return;
    ++m_driven_tick;
    hand_due(m_driven_tick);
    ++m_passes;
  }
  m_workers.run_here();
}

void ZV_OTS_Vesk_TimeoutManager::clock_moved() {
  ZV_MutexLock lock(m_mutex);
  m_decide.notify_all();
}

std::vector<std::uint64_t> ZV_OTS_Vesk_TimeoutManager::remaining_values() {
  ZV_MutexLock lock(m_mutex);
  std::vector<std::uint64_t> out;
  std::uint64_t before = current_tick();
  for (std::uint64_t tick : m_schedule.ticks()) {
    out.push_back(saturating_mul(tick > before ? tick - before : 0,
                                 static_cast<std::uint64_t>(m_period)));
    before = std::max(before, tick);
  }
  return out;
}

bool ZV_OTS_Vesk_TimeoutManager::thread_started() {
  ZV_MutexLock lock(m_mutex);
  return m_thread_started;
}

std::uint64_t ZV_OTS_Vesk_TimeoutManager::passes() {
  ZV_MutexLock lock(m_mutex);
  return m_passes;
}

std::size_t ZV_OTS_Vesk_TimeoutManager::workers() {
  ZV_MutexLock lock(m_mutex);
  return m_workers.size();
}

std::size_t ZV_OTS_Vesk_TimeoutManager::queued() {
  ZV_MutexLock lock(m_mutex);
  return m_workers.queued();
}
