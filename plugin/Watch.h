// What code that embeds the plug-in can ask about the transaction service
// of its ORB: a snapshot of its counters, live transactions and recent
// outcomes (watch/WatchSnapshot.h), its counters and histograms alone, one
// transaction by its id, and where its HTTP endpoint serves.
//
// Installed with the library. The functions may be called from any thread
// at any time while the ORB lives; they take the service's watch locks only
// for as long as they copy, and never call the ORB.
#ifndef ZV_PLUGIN_WATCH_H
#define ZV_PLUGIN_WATCH_H

#include <omniORB4/CORBA.h>

#include <cstddef>
#include <optional>
#include <string>

#include "watch/WatchSnapshot.h"

namespace ZV_OTS_Vesk_Watch {

// The state of the service in `orb` (an ORB made with ZV_CORBA::ORB_init)
// at this moment, with at most `max_live` live transactions (the oldest);
// nothing when the service does not run in `orb` (no plug-in, not started
// yet, or shut down). The result is the caller's.
std::optional<Snapshot> snapshot(CORBA::ORB_ptr orb, std::size_t max_live = 1000);

// The counters and histograms of the service in `orb` at this moment,
// without reading its live transactions or recent outcomes, and, with
// two-phase commit, its figures as plain values: two_phase.on tells
// whether the mode is on, two_phase.forced_writes counts the decision
// log's successful flushes since the service started (one flush may carry
// many transactions' records), and so on (watch/WatchSnapshot.h,
// TwoPhaseMetrics); nothing when the service does not run in `orb`. Cheap
// enough to call around a measurement: it takes no lock a commit waits for
// beyond a copy.
std::optional<Metrics> metrics(CORBA::ORB_ptr orb);

// The transaction of the service in `orb` whose id text (as
// get_transaction_name gives it) is `otid`: live, or among the recent
// outcomes; nothing when the service does not run in `orb`. Costs about
// the same however many transactions are live.
std::optional<Lookup> find(CORBA::ORB_ptr orb, const std::string& otid);

// HOST:PORT that the HTTP endpoint of the service in `orb` serves (the port
// chosen for a configured port 0), or "" when it serves none; then `error`,
// when given, receives why a configured endpoint did not start ("" when
// none is configured).
std::string http_address(CORBA::ORB_ptr orb, std::string* error = nullptr);

}  // namespace ZV_OTS_Vesk_Watch

#endif
