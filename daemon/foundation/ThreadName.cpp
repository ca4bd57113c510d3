/*
 * Copies at most 15 bytes of the name into a zeroed 16-byte buffer, keeping it terminated.
 */
#include "foundation/ThreadName.h"

#include <cstring>

void setThreadName(pthread_t thread, const char* name) {
  if (name == nullptr) return;
  constexpr std::size_t kLimit = 15;
  char cut[kLimit + 1] = {};
  std::strncpy(cut, name, kLimit);
  pthread_setname_np(thread, cut);
}
