#include "foundation/UserLines.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Each user has each kind of line to itself: one user's flood holds back only that user's
// lines of that kind, and the line after the interval says how many were held back, on the line
// itself whatever blank lines the text ends with.
TEST(UserLinesTest, EachUserAndKindOnceAnIntervalWithTheCount) {
  userLineThrottle().setInterval(200ms);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) logUserLine(1000, "detected", "INFO ", "detected %d of user 1000\n\n", i);
  logUserLine(1001, "detected", "INFO ", "detected 0 of user 1001\n\n");
  logUserLine(1000, "copied", "ERROR", "copy failed for user 1000\n");
  std::this_thread::sleep_for(250ms);
  logUserLine(1000, "detected", "INFO ", "detected 5 of user 1000\n\n");
  const std::string log = testing::internal::GetCapturedStderr();
  userLineThrottle().setInterval(1s);

  EXPECT_EQ(countOf(log, "| INFO  | detected 0 of user 1000\n\n"), 1) << log;
  for (int i = 1; i < 5; ++i) EXPECT_EQ(countOf(log, "detected " + std::to_string(i) + " of"), 0) << log;
  EXPECT_EQ(countOf(log, "| INFO  | detected 0 of user 1001\n\n"), 1) << log;
  EXPECT_EQ(countOf(log, "| ERROR | copy failed for user 1000\n"), 1) << log;
  EXPECT_EQ(countOf(log, "| INFO  | detected 5 of user 1000 (4 more like it held back since the last)\n\n"), 1) << log;
}

TEST(UserLinesTest, OwnerOfAProcess) {
  EXPECT_EQ(uidOfProcess(getpid()), static_cast<int32_t>(geteuid()));
  EXPECT_EQ(uidOfProcess(0), kUnknownUser);
  EXPECT_EQ(uidOfProcess(-5), kUnknownUser);
}

}  // namespace
