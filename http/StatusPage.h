// ZV_OTS_Vesk_StatusPage: a watch snapshot as a page for a person: the
// counters and the live count at a glance, the live transactions oldest
// first (those past their time-out or completing for long marked), and the
// recent outcomes; with two-phase commit on, after the counters, its
// figures, the decisions in doubt and the heuristics not cleared. It
// reloads itself every few seconds with a meta refresh: no script, nothing
// fetched from anywhere. Every text from the service (otids are bytes from
// the wire, participants' references and heuristics come from the decision
// log) is HTML-escaped.
#ifndef ZV_HTTP_STATUS_PAGE_H
#define ZV_HTTP_STATUS_PAGE_H

#include <string>

#include "watch/WatchSnapshot.h"

namespace ZV_OTS_Vesk_StatusPage {

// The seconds between reloads.
constexpr int kRefreshSeconds = 2;

// `text` with &, <, >, " and ' as character references, and bytes below
// 0x20 (but tab) and 0x7f as U+FFFD.
std::string escape_html(const std::string& text);
// `text` percent-encoded for a path segment (only unreserved bytes stay).
std::string encode_path_segment(const std::string& text);

// The page; `title` names the service (escaped here).
std::string render(const ZV_OTS_Vesk_Watch::Snapshot& snapshot, const std::string& title);

}  // namespace ZV_OTS_Vesk_StatusPage

#endif
