// ZV_OTS_Vesk_CrashPoint: places in the file decision log where a test can
// make the process die at once, as a crash would, to check what the log
// holds afterwards.
//
// Off unless the environment variable ZV_OTS_VESK_CRASH_POINT names a
// point, which only the tests' programs set: "NAME" dies the first time
// NAME is reached, "NAME:N" the N-th time. Dying is _exit(kExitStatus):
// no destructor, no flush of the log's buffers, nothing written after.
//
// Thread-safe: the variable is read once, on first use; the count is
// atomic.
#ifndef ZV_OTS_VESK_LOG_CRASH_POINT_H
#define ZV_OTS_VESK_LOG_CRASH_POINT_H

class ZV_OTS_Vesk_CrashPoint {
 public:
  static constexpr int kExitStatus = 86;

  // Dies here if `name` is the armed point and this is its N-th reach.
  static void reach(const char* name);

  // Whether `name` is armed and its next reach() dies.
  static bool due(const char* name);
};

#endif
