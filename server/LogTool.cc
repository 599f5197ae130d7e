/*
 * Implements the command line tool over a decision log folder. run() parses the arguments and
 * hands over to one function per subcommand, each of which writes its result to `out` and returns
 * the exit status: 0 when done, 1 when there is nothing to act on or the log raises an error, 2
 * for wrong usage. Listing and showing read the records without opening the log for writing;
 * forgetting a heuristic appends records to it. Keys are raw bytes inside and hex outside, so what
 * list prints can be given back as KEY.
 */
#include "server/LogTool.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "log/DecisionLog.h"
#include "log/FileDecisionLog.h"
#include "plugin/HeuristicRecord.h"
#include "plugin/RecoveredLog.h"

namespace {

using Log = ZV_OTS_Vesk_FileDecisionLog;
using Type = ZV_OTS_Vesk_LogRecord::Type;

// Splits microseconds since the epoch into whole seconds, formatted as UTC, and a six-digit
// fraction: 1500000 gives 1970-01-01T00:00:01.500000Z.
std::string utc_text(std::int64_t us) {
  const std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(us % 1000000));
  return std::string(buf) + frac;
}

// `bytes` with every byte outside printable ASCII shown as '.'.
std::string text_of(const std::string& bytes) {
  std::string s;
  for (const char c : bytes) s.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '.');
  return s;
}

// The records of `found`, in order.
std::vector<ZV_OTS_Vesk_LogRecord> records_of(const std::vector<Log::Found>& found) {
  std::vector<ZV_OTS_Vesk_LogRecord> records;
  records.reserve(found.size());
  for (const Log::Found& f : found) records.push_back(f.record);
  return records;
}

// "HeuristicMixed at 2024-...Z from IOR:...", or what is known of a
// payload that is not a heuristic's.
std::string heuristic_text(const ZV_OTS_Vesk_RecoveredLog::Heuristic& h) {
  // `record` is used only when the payload could be decoded; otherwise its size is all that is
  // printed.
  if (!h.readable) return "unreadable (" + std::to_string(h.payload.size()) + " bytes)";
  return h.record.heuristic + " at " + utc_text(h.record.reported_us) + " from " +
         text_of(h.record.participant);
}

// What list gathers for one key while it replays the log; the entry is dropped when the key's end
// record is met.
struct Live {
  std::string key;
  Type latest = Type::decision_commit;
  std::int64_t first_us = 0;
  std::size_t records = 0;
  std::size_t order = 0;  // where its first live record stands in the log
};

// Replays the log in order, keeping an entry for each key not yet ended, then prints the remaining
// ones with their heuristics.
int list(const std::string& dir, std::ostream& out, std::chrono::system_clock::time_point now) {
  const std::vector<Log::Found> found = Log::read_all(dir);
  std::map<std::string, Live> live;
  std::size_t order = 0;
  for (const Log::Found& f : found) {
    if (f.record.type == Type::end) {
      // Erasing forgets the count and the first time too: a later record with the same key would
      // start a fresh entry, placed after those already seen.
      live.erase(f.record.key);
      continue;
    }
    auto [it, fresh] = live.try_emplace(f.record.key);
    if (fresh) {
      it->second.key = f.record.key;
      it->second.first_us = f.record.written_us;
      it->second.order = order++;
    }
    it->second.latest = f.record.type;
    ++it->second.records;
  }
  // The map is sorted by key, so the rows are sorted again by first appearance. They point into
  // `live`, which must not change from here on.
  std::vector<const Live*> rows;
  for (const auto& [key, l] : live) rows.push_back(&l);
  std::sort(rows.begin(), rows.end(), [](const Live* a, const Live* b) { return a->order < b->order; });
  const long long now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const ZV_OTS_Vesk_RecoveredLog digest = ZV_OTS_Vesk_RecoveredLog::read(records_of(found));
  out << "KEY TYPE AGE RECORDS\n";
  for (const Live* l : rows) {
    // The age counts from the first live record, not the latest. It is held at zero when that
    // record's time lies ahead of `now`, as after a clock was set back.
    out << ZV_OTS_Vesk_LogTool::to_hex(l->key) << ' ' << ZV_OTS_Vesk_log_record_type_name(l->latest)
        << ' ' << ZV_OTS_Vesk_LogTool::age_text(std::max(0LL, now_s - l->first_us / 1000000)) << ' '
        << l->records << '\n';
    for (const ZV_OTS_Vesk_RecoveredLog::Heuristic& h : digest.heuristics_of(l->key)) {
      out << "  heuristic " << heuristic_text(h) << '\n';
    }
  }
  out << rows.size() << " transaction" << (rows.size() == 1 ? "" : "s") << " without an end record\n";
  return 0;
}

// Prints every record of the key, including those of a transaction that has ended, which list
// leaves out.
int show(const std::string& dir, const std::string& hex, std::ostream& out, std::ostream& err) {
  std::string key;
  if (!ZV_OTS_Vesk_LogTool::from_hex(hex, key)) {
    err << "ots-vesk-log: KEY must be hex (as list prints it): " << hex << '\n';
    return 2;
  }
  std::size_t shown = 0;
  for (const Log::Found& f : Log::read_all(dir)) {
    if (f.record.key != key) continue;
    ++shown;
    out << f.segment << " offset " << f.offset << ' '
        << ZV_OTS_Vesk_log_record_type_name(f.record.type) << ' ' << utc_text(f.record.written_us)
        << ' ' << f.record.payload.size() << " bytes\n";
    if (!f.record.payload.empty()) {
      out << "  hex  " << ZV_OTS_Vesk_LogTool::to_hex(f.record.payload) << '\n'
          << "  text " << text_of(f.record.payload) << '\n';
    }
    if (f.record.type == Type::heuristic || f.record.type == Type::heuristic_forgotten) {
      // A payload that does not decode gets no heuristic line; its bytes have already been shown
      // in hex and as text.
      if (const auto h = ZV_OTS_Vesk_HeuristicRecord::decode(f.record.payload)) {
        out << "  heuristic " << h->heuristic << " at " << utc_text(h->reported_us) << " from "
            << text_of(h->participant) << '\n';
      }
    }
  }
  if (shown == 0) {
    err << "ots-vesk-log: no record with key " << hex << " in " << dir << '\n';
    return 1;
  }
  return 0;
}

// Appends one heuristic_forgotten record for each heuristic outcome of the transaction, then an
// end record if nothing else keeps it open. Nothing already in the log is altered here.
int forget_heuristic(const std::string& dir, const std::string& hex, std::ostream& out,
                     std::ostream& err) {
  std::string key;
  if (!ZV_OTS_Vesk_LogTool::from_hex(hex, key)) {
    err << "ots-vesk-log: KEY must be hex (as list prints it): " << hex << '\n';
    return 2;
  }
  // What is to be done, and whether it may be, is checked under the shared
  // lock first, so that a refusal leaves the folder as it was; it is read
  // again once the log is open, in case a service ran in between.
  auto refuse = [&](const ZV_OTS_Vesk_RecoveredLog& digest) {
    if (!digest.live(key)) {
      err << "ots-vesk-log: no transaction with key " << hex << " without an end record in " << dir
          << '\n';
      return true;
    }
    if (digest.heuristics_of(key).empty()) {
      err << "ots-vesk-log: transaction " << hex << " has no heuristic outcome to forget\n";
      return true;
    }
    return false;
  };
  if (refuse(ZV_OTS_Vesk_RecoveredLog::read(records_of(Log::read_all(dir))))) return 1;

  ZV_OTS_Vesk_FileDecisionLogOptions options;
  options.dir = dir;
  Log log(options);
  const ZV_OTS_Vesk_RecoveredLog digest = ZV_OTS_Vesk_RecoveredLog::read(log.open().records);
  // From here on only the digest taken from the opened log counts; the earlier one may be out of
  // date.
  if (refuse(digest)) return 1;
  const std::vector<ZV_OTS_Vesk_RecoveredLog::Heuristic> heuristics = digest.heuristics_of(key);
  ZV_OTS_Vesk_LogRecord record;
  record.key = key;
  record.type = Type::heuristic_forgotten;
  for (const ZV_OTS_Vesk_RecoveredLog::Heuristic& h : heuristics) {
    // The payload is copied byte for byte instead of being decoded and encoded again, so an
    // unreadable heuristic can be forgotten as well.
    record.payload = h.payload;
    log.force(record);
  }
  // The digest predates the records just forced, so this asks whether heuristics were all that
  // kept the transaction open. The end goes last: a failure before it leaves the transaction
  // listed, not ended with heuristics still to be forgotten.
  const bool ends = digest.only_heuristics(key);
  if (ends) {
    record.type = Type::end;
    // `record` is reused and still carries the last heuristic's payload, which must not go into
    // the end record.
    record.payload.clear();
    log.force(record);
  }
  out << "forgot " << heuristics.size() << " heuristic outcome" << (heuristics.size() == 1 ? "" : "s")
      << " of " << ZV_OTS_Vesk_LogTool::to_hex(key)
      << (ends ? "; the transaction has ended"
               : "; it stays without an end: its decision has still to reach a participant, or "
                 "other records keep it")
      << '\n';
  return 0;
}

}  // namespace

// Gives two lower-case digits a byte, high half first: 0x4f becomes "4f". The cast to unsigned
// char keeps bytes from 0x80 up from giving a negative index where char is signed.
std::string ZV_OTS_Vesk_LogTool::to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xf]);
  }
  return s;
}

// Takes digits of either case. An odd length returns false with `bytes` untouched, while a wrong
// digit returns false after `bytes` was cleared and perhaps partly filled, so use it only on true.
// An empty string is accepted and gives an empty key.
bool ZV_OTS_Vesk_LogTool::from_hex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[k])));
      if (c >= '0' && c <= '9') {
        // Each digit shifts the value by one hex place: "4f" gives 4, then 4 * 16 + 15 = 79.
        v = v * 16 + (c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = v * 16 + (c - 'a' + 10);
      } else {
        return false;
      }
    }
    bytes.push_back(static_cast<char>(v));
  }
  return true;
}

// Shows the two largest units that fit and cuts off the rest, without rounding: 90061 seconds give
// "1d01h", 3661 give "1h01m", 61 give "1m01s" and 59 give "59s".
std::string ZV_OTS_Vesk_LogTool::age_text(long long s) {
  char buf[32];
  if (s >= 86400) {
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
  } else if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", s);
  }
  return buf;
}

namespace {

// Both modes report the same way, and `write` decides whether the log is changed. Finding damage
// is not an error: the status is 0 even when a dry run has something to drop.
int salvage(const std::string& dir, bool write, std::ostream& out) {
  const std::vector<ZV_OTS_Vesk_FileDecisionLog::Salvaged> damaged =
      ZV_OTS_Vesk_FileDecisionLog::salvage(dir, write);
  if (damaged.empty()) {
    out << "no damaged record: nothing to salvage\n";
    return 0;
  }
  for (const ZV_OTS_Vesk_FileDecisionLog::Salvaged& s : damaged) {
    std::uint64_t total = 0;
    out << s.segment << ": " << (write ? "dropped" : "would drop") << " bytes";
    for (const auto& [from, to] : s.dropped) {
      out << ' ' << from << '-' << to;
      // `to` is exclusive: a range printed as 100-140 counts as 40 bytes.
      total += to - from;
    }
    out << " (" << total << " bytes); " << (write ? "kept " : "keeps ") << s.kept << " records";
    if (write) out << "; the damaged file is now " << s.moved_to;
    out << '\n';
  }
  if (!write) {
    out << "what those bytes held is lost, decisions included: check the participants, then run "
           "again with --write\n";
  }
  return 0;
}

}  // namespace

int ZV_OTS_Vesk_LogTool::run(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
  CLI::App app("ots-vesk-log: reads a stopped service's decision log folder, clears its "
               "heuristic outcomes and salvages its good records",
               "ots-vesk-log");
  // Exactly one subcommand must be given. This is why all of them can share `dir` and `key`, and
  // why show needs no test of its own below.
  app.require_subcommand(1);
  std::string dir, key;
  CLI::App* list_cmd = app.add_subcommand("list", "the transactions without an end record");
  list_cmd->add_option("DIR", dir, "the decision log's folder")->required();
  CLI::App* show_cmd = app.add_subcommand("show", "every record of one transaction");
  show_cmd->add_option("DIR", dir, "the decision log's folder")->required();
  show_cmd->add_option("KEY", key, "the transaction's key, in hex as list prints it")->required();
  CLI::App* forget_cmd = app.add_subcommand(
      "forget-heuristic", "clear the heuristic outcomes of one transaction (service stopped)");
  forget_cmd->add_option("DIR", dir, "the decision log's folder")->required();
  forget_cmd->add_option("KEY", key, "the transaction's key, in hex as list prints it")->required();
  CLI::App* salvage_cmd = app.add_subcommand(
      "salvage", "keep only the good records of damaged segments (service stopped)");
  salvage_cmd->add_option("DIR", dir, "the decision log's folder")->required();
  bool write = false;
  salvage_cmd->add_flag("--write", write,
                        "do it (without: say what would be dropped, change nothing)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error message and returns 0 for a help request. CLI11's own
    // error codes are folded into 2, so that callers see one status for wrong usage.
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : 2;
  }
  try {
    if (list_cmd->parsed()) return list(dir, out, std::chrono::system_clock::now());
    if (forget_cmd->parsed()) return forget_heuristic(dir, key, out, err);
    if (salvage_cmd->parsed()) return salvage(dir, write, out);
    // The other subcommands have been ruled out, so this one is show.
    return show(dir, key, out, err);
  } catch (const ZV_OTS_Vesk_DecisionLogError& e) {
    err << "ots-vesk-log: " << e.what() << '\n';
    return 1;
  }
}
