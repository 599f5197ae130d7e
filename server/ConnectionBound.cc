#include "server/ConnectionBound.h"

// omniORB's strands and its transport lock; these headers need their own
// folder on the include path.
#include <omniORB4/CORBA.h>
#include <omniORB4/giopEndpoint.h>
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <chrono>

#include "platform/base/ZV_Mutex.h"

namespace ZV_Server {

namespace {

using omni::giopStrand;
using Clock = std::chrono::steady_clock;

std::atomic<unsigned> g_limit{0};
std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_closed{0};
std::atomic<std::uint64_t> g_refused{0};

// The last report of the bound, and what happened since. Taken after
// omniTransportLock is released; nothing else is locked inside it.
ZV_Mutex g_report_mutex;
Clock::time_point g_last_report ZV_GUARDED_BY(g_report_mutex);
bool g_reported ZV_GUARDED_BY(g_report_mutex) = false;
std::uint64_t g_closed_at_report ZV_GUARDED_BY(g_report_mutex) = 0;
std::uint64_t g_refused_at_report ZV_GUARDED_BY(g_report_mutex) = 0;

constexpr std::chrono::seconds kReportInterval{60};

// The strand of a node of giopStrand::passive.
giopStrand* strand_of(omni::StrandList* node) {
  return static_cast<giopStrand*>(static_cast<omni::Strand*>(node));
}

// Closes the idle incoming connection `s` as omniORB's scavenger does:
// off the passive list, its idle count expired (a request that arrives now
// is dropped and its client sees the connection closed), then
// CloseConnection and the socket shut down. The connection's own thread
// (or the pool, which sees it readable) then deletes the strand.
// omniTransportLock must be held.
void close_idle(giopStrand* s) {
  s->StrandList::remove();
  s->RopeLink::remove();
  s->idlebeats = 0;
  s->state(giopStrand::DYING);
  char header[12] = {'G', 'I', 'O', 'P',
                     static_cast<char>(s->version.major), static_cast<char>(s->version.minor),
                     _OMNIORB_HOST_BYTE_ORDER_, static_cast<char>(GIOP::CloseConnection),
                     0, 0, 0, 0};
  // An idle connection has nothing queued to send, so the 12 bytes go at
  // once; the deadline only bounds a peer that stopped reading long ago,
  // since the lock is held meanwhile.
  omni_time_t deadline;
  omni_thread::get_time(deadline, omni_time_t(0, 100000000));
  s->connection->Send(header, sizeof header, deadline);
  s->connection->Shutdown();
}

// One line on omniORB's log the first time the bound is reached, then at
// most one a minute while it keeps being reached.
void report(unsigned limit) ZV_EXCLUDES(g_report_mutex) {
  std::uint64_t closed = 0, refused = 0;
  {
    ZV_MutexLock lock(g_report_mutex);
    const Clock::time_point now = Clock::now();
    if (g_reported && now - g_last_report < kReportInterval) return;
    closed = g_closed.load() - g_closed_at_report;
    refused = g_refused.load() - g_refused_at_report;
    g_closed_at_report += closed;
    g_refused_at_report += refused;
    g_last_report = now;
    g_reported = true;
  }
  omniORB::logger log;
  log << "ots-vesk-server: incoming connections reached the bound of " << limit << " (--max-connections): "
      << static_cast<unsigned long>(closed) << " idle connection(s) closed, "
      << static_cast<unsigned long>(refused) << " new one(s) refused since the last report\n";
}

CORBA::Boolean on_accept(omni::omniInterceptors::serverAcceptConnection_T::info_T& info) {
  const unsigned limit = g_limit.load();
  if (limit == 0) return true;
  bool reached = false;
  {
    omni_tracedmutex_lock sync(*omni::omniTransportLock);
    unsigned count = 0;
    giopStrand* longest_idle = nullptr;
    for (omni::StrandList* p = giopStrand::passive.next; p != &giopStrand::passive; p = p->next) {
      giopStrand* s = strand_of(p);
      ++count;
      if (s == &info.strand || s->state() == giopStrand::DYING) continue;
      // The idle count runs down from its start while the strand is idle
      // (-1 while a request is in progress); the lowest has idled longest,
      // and the earliest in the list wins a tie.
      if (s->idlebeats > 0 && (!longest_idle || s->idlebeats < longest_idle->idlebeats)) {
        longest_idle = s;
      }
    }
    if (count > limit) {
      reached = true;
      if (longest_idle) {
        close_idle(longest_idle);
        ++g_closed;
      } else {
        info.reject = 1;
        info.why = "the daemon's connection bound is reached and no connection is idle";
        ++g_refused;
      }
    }
  }
  if (reached) report(limit);
  return true;
}

}  // namespace

void ConnectionBound::install(unsigned limit) {
  g_limit = limit < 1 ? 1 : limit;
  if (!g_installed.exchange(true)) omniORB::getInterceptors()->serverAcceptConnection.add(on_accept);
}

unsigned ConnectionBound::limit() { return g_limit.load(); }

std::uint64_t ConnectionBound::closed_idle() { return g_closed.load(); }

std::uint64_t ConnectionBound::refused() { return g_refused.load(); }

}  // namespace ZV_Server
