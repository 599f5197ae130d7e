// ZV_OTS_Vesk_TransactionsJson: a watch snapshot as JSON, for
// /transactions (everything), and one looked-up transaction, for
// /transactions/OTID (live or among the recent outcomes). Strings are escaped by nlohmann-json;
// bytes that are not UTF-8 become U+FFFD.
#ifndef ZV_HTTP_TRANSACTIONS_JSON_H
#define ZV_HTTP_TRANSACTIONS_JSON_H

#include <optional>
#include <string>

#include "watch/WatchSnapshot.h"

namespace ZV_OTS_Vesk_TransactionsJson {

// {"counters": {...}, "live_count": N, "live_truncated": bool, "live": [...],
//  "recent": [...]} with live oldest first and recent newest first; with
// two-phase commit on, also "two_phase": {the figures, "in_doubt": [...],
// "heuristics": [...]}, both oldest first.
std::string all(const ZV_OTS_Vesk_Watch::Snapshot& snapshot);

// {"state": "live", ...the live fields...} or {"state": "ended", ...the
// outcome's fields...} for the transaction `found`, or nothing when it was
// found neither live nor ended.
std::optional<std::string> one(const ZV_OTS_Vesk_Watch::Lookup& found);

}  // namespace ZV_OTS_Vesk_TransactionsJson

#endif
