/*
 * Builds a complete HTML page from one snapshot by appending to a single string, from the head
 * down to the closing tags. Small helpers turn values into tiles, table cells, times and
 * durations; identifiers, states and reasons from the snapshot pass through escape_html on the
 * way. Headings and tiles take their figures from the counters while rows come from the lists,
 * which may be shorter, so notes under the tables say when rows are left out. The page has no
 * script: a meta refresh reloads it.
 */
#include "http/StatusPage.h"

#include <cstdio>
#include <ctime>

namespace W = ZV_OTS_Vesk_Watch;

namespace ZV_OTS_Vesk_StatusPage {

// Works byte by byte. Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact. Both
// kinds of quote are escaped, which makes the result fit for attribute values as well as text.
// Control characters other than tab, line breaks included, become the replacement character.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte from 0x80 up is negative and would pass for a control character
    // in the test below; the unsigned copy prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if ((c < 0x20 && ch != '\t') || c == 0x7f) {
          out += "&#xFFFD;";
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Keeps the characters that a URL never needs to escape and writes the others as a percent sign
// and two hex digits: "a/b c" becomes "a%2Fb%20c". With the slash encoded, the text stays a single
// path segment.
std::string encode_path_segment(const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first, then the low four: byte 0xE9 gives "E9". The index comes from the
      // unsigned copy, as a negative char would point before the table.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

std::string seconds(double s) {
  char buf[32];
  if (s < 0) {
    std::snprintf(buf, sizeof buf, "-%.1f s", -s);
  } else if (s < 1) {
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  }
  return buf;
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// `label` and `cls` go into the markup unescaped, so pass literals, as the callers here do. The
// value is a number and needs no escaping.
std::string tile(const char* label, std::uint64_t value, const char* cls = "") {
  return std::string("<div class=\"tile ") + cls + "\"><div class=\"value\">" + number(value) +
         "</div><div class=\"label\">" + label + "</div></div>\n";
}

// gmtime_r fills the caller's own struct, whereas gmtime would return a static one shared between
// threads. With a four-digit year the text takes 23 characters, which fits the buffer.
std::string utc(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The counterpart of tile for values that are text: the value is escaped, the label and class are
// not.
std::string text_tile(const char* label, const std::string& value, const char* cls = "") {
  return std::string("<div class=\"tile ") + cls + "\"><div class=\"value\">" + escape_html(value) +
         "</div><div class=\"label\">" + label + "</div></div>\n";
}

// A reference text cut to its start on the page (whole in its title and in
// the JSON).
std::string reference_cell(const std::string& ref) {
  constexpr std::size_t kShown = 48;
  // Cut before escaping, because a cut afterwards could fall inside an escape sequence. The limit
  // counts bytes: a reference of 48 is shown whole, one of 60 as its first 48 and three dots.
  const std::string shown = ref.size() > kShown ? ref.substr(0, kShown) + "..." : ref;
  return "<td class=\"otid\" title=\"" + escape_html(ref) + "\">" + escape_html(shown) + "</td>";
}

// Two-phase commit's figures, its decisions in doubt and its heuristics
// not cleared.
void two_phase_section(std::string& h, const W::TwoPhaseView& v) {
  // The figures come from `v.metrics`, the rows from the two lists in `v`.
  const W::TwoPhaseMetrics& m = v.metrics;
  h += "<h2>Two-phase commit</h2>\n<div class=\"tiles\" id=\"two-phase\">\n";
  h += tile("in doubt", m.in_doubt, m.in_doubt ? "bad" : "");
  h += tile("heuristics not cleared", m.heuristics_not_cleared, m.heuristics_not_cleared ? "bad" : "");
  h += tile("heuristic reports", m.heuristic_reports);
  // An age of 0 stands for no prepared transaction, so it shows as "none" rather than "0.0 ms".
  h += text_tile("oldest prepared",
                 m.oldest_prepared_seconds > 0 ? seconds(m.oldest_prepared_seconds) : "none");
  h += tile("forced writes", m.forced_writes);
  h += text_tile("decision log", m.log_fenced ? "fenced" : "writing", m.log_fenced ? "bad" : "");
  // An empty optional means that recovery has not finished; it is dereferenced only after the
  // test.
  h += text_tile("recovery", m.recovery_seconds ? seconds(*m.recovery_seconds) : "under way");
  h += "</div>\n";

  h += "<h2>In doubt (" + number(m.in_doubt) + ", oldest first)</h2>\n";
  if (v.in_doubt.empty()) {
    h += "<p id=\"no-in-doubt\">None.</p>\n";
  } else {
    h += "<table id=\"in-doubt\"><thead><tr><th>transaction</th><th>key</th><th>age</th>"
         "<th>participants left</th><th>state</th></tr></thead><tbody>\n";
    for (const W::InDoubtTransaction& t : v.in_doubt) {
      h += "<tr><td class=\"otid\">" + escape_html(t.otid) + "</td><td class=\"otid\">" +
           escape_html(t.key) + "</td><td>" + seconds(t.age_seconds) + "</td><td>" +
           std::to_string(t.participants_left) + "</td><td>" + escape_html(t.state) +
           "</td></tr>\n";
    }
    h += "</tbody></table>\n";
    // The counter covers the decisions that the list leaves out: with 250 in doubt and 100 rows,
    // the note says that 100 are shown.
    if (v.in_doubt.size() < m.in_doubt) {
      h += "<p>Only the oldest " + number(v.in_doubt.size()) + " are shown.</p>\n";
    }
  }

  h += "<h2>Heuristics not cleared (" + number(m.heuristics_not_cleared) +
       ", oldest first)</h2>\n";
  if (v.heuristics.empty()) {
    h += "<p id=\"no-heuristics\">None.</p>\n";
  } else {
    h += "<table id=\"heuristics\"><thead><tr><th>transaction</th><th>key</th>"
         "<th>participant</th><th>heuristic</th><th>reported</th></tr></thead><tbody>\n";
    for (const W::OutstandingHeuristic& x : v.heuristics) {
      h += "<tr><td class=\"otid\">" + escape_html(x.otid) + "</td><td class=\"otid\">" +
           escape_html(x.key) + "</td>" + reference_cell(x.participant) +
           "<td class=\"heuristic\">" + escape_html(x.heuristic) + "</td><td>" +
           utc(x.reported_at) + "</td></tr>\n";
    }
    h += "</tbody></table>\n";
    if (v.heuristics.size() < m.heuristics_not_cleared) {
      h += "<p>Only the oldest " + number(v.heuristics.size()) + " are shown.</p>\n";
    }
    h += "<p>Cleared with the service stopped: <code>ots-vesk-log forget-heuristic DIR "
         "KEY</code>.</p>\n";
  }
}

// Encoding for the URL comes before escaping for HTML; the other way round, the escape sequences
// themselves would be percent-encoded and the link would name another transaction. The visible
// text is escaped from the raw identifier.
std::string otid_cell(const std::string& otid) {
  return "<td class=\"otid\"><a href=\"/transactions/" + escape_html(encode_path_segment(otid)) +
         "\">" + escape_html(otid) + "</a></td>";
}

}  // namespace

std::string render(const W::Snapshot& s, const std::string& title) {
  const W::Counters& c = s.counters;
  // The page shows one total where the metrics give a count per reason; the same goes for the
  // limits below.
  std::uint64_t refused = 0;
  for (std::uint64_t r : c.refused) refused += r;
  std::uint64_t limited = 0;
  for (std::uint64_t r : c.limit_refused) limited += r;
  const std::string t = escape_html(title);
  std::string h;
  // An estimate to save reallocations, not a limit: 10 live and 20 recent rows reserve 4096 + 3000
  // + 6000 = 13096 bytes.
  h.reserve(4096 + s.live.size() * 300 + s.recent.size() * 300);
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  // The same constant feeds the sentence under the heading, so the stated interval matches the
  // real one.
  h += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kRefreshSeconds) + "\">\n";
  // The class names here are repeated in the code that writes tiles and rows; renaming one means
  // changing both places.
  h += "<title>" + t + "</title>\n<style>\n"
       "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}\n"
       "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}\n"
       ".tiles{display:flex;flex-wrap:wrap;gap:.6em}\n"
       ".tile{background:#fff;border:1px solid #ccc;border-radius:4px;padding:.5em .9em;min-width:7em}\n"
       ".tile .value{font-size:1.6em;font-weight:bold}.tile .label{font-size:.85em;color:#555}\n"
       ".tile.live{border-color:#2a6;}.tile.bad{border-color:#c33}\n"
       "table{border-collapse:collapse;background:#fff;font-size:.9em}\n"
       "th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left}\n"
       "td.otid{font-family:monospace}\n"
       "tr.late td{background:#fdd}tr.slow td{background:#ffd}\n"
       ".mark{font-weight:bold;color:#a00}\n"
       ".committed{color:#185}.rolled_back{color:#a50}.heuristic,.unknown{color:#c00;font-weight:bold}\n"
       "</style></head><body>\n";
  h += "<h1>" + t + "</h1>\n<p>Taken " + utc(s.taken_at) + "; reloads every " +
       std::to_string(kRefreshSeconds) +
       " s. Also: <a href=\"/metrics\">/metrics</a>, <a href=\"/transactions\">/transactions</a>.</p>\n";
  h += "<div class=\"tiles\" id=\"counters\">\n";
  h += tile("live", c.live, "live");
  h += tile("created", c.created);
  h += tile("committed", c.committed);
  h += tile("rolled back (call)", c.rolled_back_call);
  h += tile("rolled back (time-out)", c.rolled_back_timeout);
  h += tile("rolled back (failure)", c.rolled_back_failure);
  // The "bad" class is set only for a count above 0, so that a red border marks something to look
  // at.
  h += tile("heuristic", c.heuristic, c.heuristic ? "bad" : "");
  h += tile("unknown outcome", c.unknown, c.unknown ? "bad" : "");
  h += tile("imported", c.imports);
  h += tile("superiors gone", c.superiors_gone);
  h += tile("registrations refused", refused);
  h += tile("refused by limits", limited, limited ? "bad" : "");
  h += tile("imports refused", c.imports_refused, c.imports_refused ? "bad" : "");
  h += tile("interposed live", c.interposed_live);
  h += "</div>\n";
  if (s.two_phase.metrics.on) two_phase_section(h, s.two_phase);

  h += "<h2>Live transactions (" + number(c.live) + ", oldest first)</h2>\n";
  if (s.live.empty()) {
    h += "<p id=\"no-live\">None.</p>\n";
  } else {
    h += "<table id=\"live\"><thead><tr><th>transaction</th><th>age</th><th>time-out left</th>"
         "<th>status</th><th>resource</th><th>synchronizations</th><th>imported</th>"
         "<th>completing for</th><th></th></tr></thead><tbody>\n";
    // Rows keep the order of the list, so "oldest first" in the heading depends on how the
    // snapshot was filled.
    for (const W::LiveTransaction& l : s.live) {
      const bool late = l.past_timeout();
      const bool slow = l.long_completing();
      // A row takes one class, and late wins over slow. The last cell still names both when both
      // hold.
      h += std::string("<tr") + (late ? " class=\"late\"" : slow ? " class=\"slow\"" : "") + ">";
      h += otid_cell(l.otid);
      h += "<td>" + seconds(l.age_seconds) + "</td>";
      // An empty optional means no time-out and shows as "none"; a negative remainder prints with
      // its minus sign.
      h += "<td>" + (l.timeout_left_seconds ? seconds(*l.timeout_left_seconds) : std::string("none")) +
           "</td>";
      h += "<td>" + escape_html(l.status) + "</td>";
      h += std::string("<td>") + (l.has_resource ? "yes" : "no") + "</td>";
      h += "<td>" + std::to_string(l.synchronizations) + "</td>";
      h += std::string("<td>") + (l.imported ? "yes" : "no") + "</td>";
      // Left blank while the transaction is not completing.
      h += "<td>" + (l.completing_seconds ? seconds(*l.completing_seconds) : std::string()) + "</td>";
      h += "<td class=\"mark\">";
      if (late) h += "past time-out ";
      if (slow) h += "completing for long";
      h += "</td></tr>\n";
    }
    h += "</tbody></table>\n";
    // Here the snapshot itself says whether rows were cut; the two-phase tables compare sizes
    // instead.
    if (s.live_truncated) {
      h += "<p>Only the oldest " + number(s.live.size()) + " are shown.</p>\n";
    }
  }

  // This is the capacity, not the number of rows: with room for 50 and 3 outcomes so far, the
  // heading says 50 above three rows.
  h += "<h2>Recent outcomes (last " + number(s.recent_capacity) + ", newest first)</h2>\n";
  if (s.recent.empty()) {
    h += "<p id=\"no-recent\">None yet.</p>\n";
  } else {
    h += "<table id=\"recent\"><thead><tr><th>transaction</th><th>outcome</th><th>why</th>"
         "<th>lifetime</th><th>ended</th></tr></thead><tbody>\n";
    for (const W::RecentOutcome& r : s.recent) {
      std::string outcome = W::outcome_name(r.outcome);
      // The cause is added to the visible text alone. The class below uses the bare outcome name,
      // which has to match a selector in the style sheet for the colour to apply.
      if (r.cause != W::RollbackCause::none) outcome += std::string(" (") + W::cause_name(r.cause) + ")";
      h += "<tr>" + otid_cell(r.otid);
      h += std::string("<td class=\"outcome ") + W::outcome_name(r.outcome) + "\">" +
           escape_html(outcome) + "</td>";
      h += "<td>" + escape_html(r.why) + "</td>";
      h += "<td>" + seconds(r.duration_seconds) + "</td>";
      h += "<td>" + utc(r.ended_at) + "</td></tr>\n";
    }
    h += "</tbody></table>\n";
  }
  h += "</body></html>\n";
  return h;
}

}  // namespace ZV_OTS_Vesk_StatusPage
