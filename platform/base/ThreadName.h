// ZV_ThreadName: names the calling thread, so that an operator tells the
// service's threads apart (ps -L, top -H, /proc/PID/task/TID/comm, gdb).
#ifndef ZV_PLATFORM_BASE_THREAD_NAME_H
#define ZV_PLATFORM_BASE_THREAD_NAME_H

class ZV_ThreadName {
 public:
  // Names the calling thread `name` (cut to the system's 15 characters).
  // A failure changes nothing and is not reported: the name only helps
  // to watch. Any thread.
  static void set(const char* name);
};

#endif
