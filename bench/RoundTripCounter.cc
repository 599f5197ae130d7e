#include "bench/RoundTripCounter.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ZV_BenchDriver {

namespace {

// Requests the driver sends (to the service) and receives (calls back from
// the service), counted by omniORB request interceptors while installed.
std::atomic<unsigned long> g_sent{0};
std::atomic<unsigned long> g_received{0};

CORBA::Boolean count_sent(omni::omniInterceptors::clientSendRequest_T::info_T&) {
  g_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

CORBA::Boolean count_received(omni::omniInterceptors::serverReceiveRequest_T::info_T&) {
  g_received.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// GIOP messages the driver sends and receives, counted from omniORB's
// trace (level 25 logs every message) while count_log is the log function.
// Unlike the interceptors this also sees LocateRequests and replies.
std::atomic<unsigned long> g_messages_sent{0};
std::atomic<unsigned long> g_messages_received{0};
std::atomic<bool> g_echo_trace{false};

void count_log(const char* line) {
  if (std::strstr(line, "sendChunk:")) g_messages_sent.fetch_add(1);
  if (std::strstr(line, "inputMessage:")) g_messages_received.fetch_add(1);
  if (g_echo_trace.load()) std::fputs(line, stderr);
}

}  // namespace

std::string shape_text(const Shape& s) {
  return std::to_string(s.total()) + " (" + std::to_string(s.to_service) + " to the service + " +
         std::to_string(s.to_client) + " back)";
}

// The round trips `op` makes, counted over `n` runs (which must divide
// evenly: a count that does not is reported as an error).
Shape count_round_trips(int n, const Op& op) {
  omni::omniInterceptors* interceptors = omniORB::getInterceptors();
  interceptors->clientSendRequest.add(count_sent);
  interceptors->serverReceiveRequest.add(count_received);
  g_sent = 0;
  g_received = 0;
  for (int i = 0; i < n; ++i) op();
  const unsigned long sent = g_sent.load();
  const unsigned long received = g_received.load();
  interceptors->clientSendRequest.remove(count_sent);
  interceptors->serverReceiveRequest.remove(count_received);
  const unsigned long un = static_cast<unsigned long>(n);
  if (sent % un != 0 || received % un != 0) {
    throw std::runtime_error("round trips not the same in every run: " + std::to_string(sent) +
                             " sent and " + std::to_string(received) + " received in " +
                             std::to_string(n) + " runs");
  }
  return Shape{sent / un, received / un};
}

// The GIOP messages (sent, received) of `n` runs of `op`, from omniORB's
// trace; the trace goes on to standard error too when `echo`.
std::pair<unsigned long, unsigned long> count_messages(int n, const Op& op, bool echo) {
  g_messages_sent = 0;
  g_messages_received = 0;
  g_echo_trace = echo;
  const CORBA::ULong saved = omniORB::traceLevel;
  omniORB::setLogFunction(count_log);
  omniORB::traceLevel = 25;
  try {
    for (int i = 0; i < n; ++i) op();
  } catch (...) {
    omniORB::traceLevel = saved;
    omniORB::setLogFunction(nullptr);
    throw;
  }
  omniORB::traceLevel = saved;
  // Back to omniORB's default (standard error): nothing else in the driver
  // sets a log function.
  omniORB::setLogFunction(nullptr);
  return {g_messages_sent.load(), g_messages_received.load()};
}

}  // namespace ZV_BenchDriver
