/*
 * Checks that a MutexLocker holds a pthread mutex for exactly the life of its scope, including
 * when an exception ends it, and that it reports its steps on stdout only when given a name. The
 * tests share one mutex, so each must leave it free.
 */
#include "foundation/MutexLocker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

pthread_mutex_t guarded = PTHREAD_MUTEX_INITIALIZER;

// Probes by trying to lock. If that succeeds the mutex was free and must be unlocked again, or the
// probe itself would leave it held.
bool isHeld(pthread_mutex_t* mutex) {
  if (::pthread_mutex_trylock(mutex) == EBUSY) return true;
  ::pthread_mutex_unlock(mutex);
  return false;
}

TEST(MutexLockerTest, MessagesOnlyForANamedLock) {
  const struct {
    const char* name;
    const char* function;
    int pid;
    int second;
    const char* expected;
  } cases[] = {
      {"", "", 0, 0, ""},
      {"", "scanFile", 12, 3, ""},
      {"cache", "getInt", 42, -1,
       "[MutexLocker] Goint to lock cache mutex - function : getInt - pid : 42 - -1"
       "[MutexLocker] Locked cache mutex - function : getInt - pid : 42 - -1"
       "[MutexLocker] Unlocked cache mutex - function : getInt - pid : 42 - -1"},
      {"db", "", 7, 0,
       "[MutexLocker] Goint to lock db mutex - function :  - pid : 7 - 0"
       "[MutexLocker] Locked db mutex - function :  - pid : 7 - 0"
       "[MutexLocker] Unlocked db mutex - function :  - pid : 7 - 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    {
      MutexLocker lock(&guarded, c.name, c.function, c.pid, c.second);
      EXPECT_TRUE(isHeld(&guarded));
    }
    // Pushes buffered messages into the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_FALSE(isHeld(&guarded));
  }
}

TEST(MutexLockerTest, LeavingByAnExceptionReleasesTheMutex) {
  try {
    MutexLocker lock(&guarded);
    ASSERT_TRUE(isHeld(&guarded));
    throw std::runtime_error("scope left early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(isHeld(&guarded));
}

}  // namespace
