// ZV_OTS_Vesk_LogTool: ots-vesk-log, the operator's look into a stopped
// service's decision log folder (log/FileDecisionLog.h). list and show only
// read: they take the folder's LOCK shared, so they refuse while a service
// has the log open, never truncate a torn end, and never bump the boot
// epoch. salvage --write takes LOCK exclusive and rewrites only damaged
// segments (FileDecisionLog::salvage). forget-heuristic writes: it checks what it is asked with LOCK
// shared (a refusal changes nothing), then opens the log as a service does
// (LOCK exclusive; the boot epoch counts the opening), and so refuses too
// while a service owns the folder.
//
//   ots-vesk-log list DIR        the transactions without an end record,
//                                oldest first: key (hex), type of the
//                                latest record, age of the first, records;
//                                under each, its heuristic outcomes not
//                                cleared (which, when, from whom)
//   ots-vesk-log show DIR KEY    every record of the transaction KEY (hex)
//                                still in the folder: segment, offset,
//                                type, time, payload (hex and text, and a
//                                heuristic record's fields)
//   ots-vesk-log forget-heuristic DIR KEY
//                                clears every heuristic outcome of KEY not
//                                cleared yet (one heuristic_forgotten record
//                                each, forced), then writes its end when
//                                nothing else keeps it (see
//                                plugin/RecoveredLog.h): the next start
//                                shows none of them
//   ots-vesk-log salvage DIR [--write]
//                                for a log whose start stops at a damaged
//                                record: says which bytes of which segment
//                                are not good records and how many good
//                                ones each keeps; with --write keeps only
//                                the good records (the damaged file moves
//                                to DIR/damaged/), so that the service
//                                starts again
//
// Exit status: 0; 1 when the folder cannot be read or written (the reason
// on the error stream), `show` finds no record, or forget-heuristic finds
// no transaction KEY without an end, or none with a heuristic to clear; 2
// for a wrong command line.
#ifndef ZV_OTS_VESK_SERVER_LOG_TOOL_H
#define ZV_OTS_VESK_SERVER_LOG_TOOL_H

#include <ostream>
#include <string>

class ZV_OTS_Vesk_LogTool {
 public:
  // Runs the command line `argv` (argv[0] the program), writing results to
  // `out` and diagnostics and help to `err`. Returns the exit status.
  // Thread-compatible: no shared state.
  static int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

  // `bytes` as lower-case hex, and back (false for text that is not hex).
  static std::string to_hex(const std::string& bytes);
  static bool from_hex(const std::string& hex, std::string& bytes);

  // "3d04h", "2h05m", "4m10s", "12s" for a duration of `seconds`.
  static std::string age_text(long long seconds);
};

#endif
