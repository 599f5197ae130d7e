#include "platform/base/ThreadName.h"

#include <pthread.h>

#include <cstring>

void ZV_ThreadName::set(const char* name) {
  // Linux allows 15 characters and the terminating nul.
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}
