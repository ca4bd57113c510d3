/*
 * Checks that setThreadName shortens long names to the 15 characters Linux keeps.
 */
#include "foundation/ThreadName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nameOfThisThread() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadName, LongNamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    const char* given;
    const char* shown;
  } cases[] = {
      {"client_handler", "client_handler"},
      {"FileHashCacheTh", "FileHashCacheTh"},
      {"serviceExceutionThread", "serviceExceutio"},
      {"FileHashCacheThread", "FileHashCacheTh"},
  };
  // Neighbouring cases expect different names, so a call that set nothing would leave the previous
  // name and fail.
  for (const Case& c : cases) {
    setThreadName(pthread_self(), c.given);
    EXPECT_EQ(nameOfThisThread(), c.shown) << c.given;
  }
}

}  // namespace
