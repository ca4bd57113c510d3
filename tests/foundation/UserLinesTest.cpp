#include "foundation/UserLines.h"

#include "foundation/Log.h"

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

// A user's detections with long paths, of every kind of line at once, add at most the byte
// bound to the log in each second, each path cut with its length said; the lines held back are
// counted on the next one of their kind.
TEST(UserLinesTest, OneUsersLinesStayWithinTheByteBound) {
  userLineThrottle().setInterval(1s);
  const std::string path = "/tmp/flood/" + std::string(3701, 'd');
  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round)
    for (int kind = 0; kind < 16; ++kind)
      logUserLine(65534, ("flood kind " + std::to_string(kind)).c_str(), "INFO ", "Kind %d detected on %s\n\n", kind,
                  cutLogText(path).c_str());
  // A caller that forgot to cut still writes one bounded line.
  logUserLine(65533, "uncut", "INFO ", "Uncut %s\n", path.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  const size_t uncut = log.find("| Uncut ");
  ASSERT_NE(uncut, std::string::npos) << log;
  const std::string flood = log.substr(0, log.rfind('\n', uncut) + 1);
  // Each second the loop spans opens a window of its own.
  EXPECT_LE(flood.size(), kUserLineBytesPerSecond * static_cast<size_t>(seconds.count() + 1)) << flood;
  EXPECT_GE(countOf(flood, "\u2026(3712 bytes)\n\n"), 3) << flood;
  EXPECT_EQ(countOf(flood, std::string(kLogTextKeep + 1, 'd')), 0) << flood;
  EXPECT_LE(log.size() - flood.size(), kUserLineMaxBytes + 64) << log.substr(flood.size());
  EXPECT_NE(log.find("\u2026(3718 bytes)\n", uncut), std::string::npos) << log.substr(flood.size());

  // Past the second, the next line of a kind held back says how many were.
  std::this_thread::sleep_for(1100ms);
  testing::internal::CaptureStderr();
  logUserLine(65534, "flood kind 15", "INFO ", "Kind 15 again\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Kind 15 again (3 more like it held back since the last)\n"),
            std::string::npos);
}

// Lines that name no user, bounded as one user's: a burst of each kind gives its first line at
// once, all kinds together stay within the group's bytes a second, and past a quiet second the
// next line of a kind has its own line with the count held back. A long message keeps its count.
TEST(UserLinesTest, BoundedLinesOnceASecondPerKindWithinTheirBytes) {
  BoundedLines lines(1024);
  const std::string path = "/mnt/" + std::string(3000, 'm');
  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 500; ++i) {
    lines.write("change", "INFO ", "Possibly new (un)mounts, going to hanlde them.\n");
    for (int kind = 0; kind < 8; ++kind)
      lines.write(("point " + std::to_string(kind)).c_str(), "INFO ", "Kind %d at %s\n", kind,
                  cutLogText(path).c_str());
  }
  const std::string burst = testing::internal::GetCapturedStderr();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(1100ms);
  testing::internal::CaptureStderr();
  lines.write("change", "INFO ", "Possibly new (un)mounts, going to hanlde them.\n");
  lines.write("long", "ERROR", "Long %s\n", path.c_str());
  const std::string after = testing::internal::GetCapturedStderr();

  EXPECT_EQ(burst.find(" | INFO  | Possibly new (un)mounts, going to hanlde them.\n"), 19u) << burst;
  EXPECT_LE(burst.size(), 1024 * static_cast<size_t>(seconds.count() + 1)) << burst;
  EXPECT_LE(countOf(burst, "| Possibly new"), static_cast<int>(seconds.count()) + 1) << burst;
  EXPECT_GE(countOf(burst, "| Kind "), 1) << burst;
  EXPECT_EQ(countOf(burst, std::string(kLogTextKeep + 1, 'm')), 0) << burst;
  EXPECT_NE(after.find("| INFO  | Possibly new (un)mounts, going to hanlde them. ("), std::string::npos) << after;
  EXPECT_NE(after.find(" more like it held back since the last)\n"), std::string::npos) << after;
  // A message past the longest kept is cut, and its count would still follow it.
  const size_t longLine = after.find("| ERROR | Long /mnt/");
  ASSERT_NE(longLine, std::string::npos) << after;
  EXPECT_LE(after.size() - longLine, kUserLineMaxBytes + 40) << after;

  // With an interval of zero nothing is held back nor bounded.
  lines.throttle().setInterval(LogThrottle::Clock::duration::zero());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) lines.write("change", "INFO ", "change %d\n", i);
  EXPECT_EQ(countOf(testing::internal::GetCapturedStderr(), "| INFO  | change "), 50);
}

// A user line cut for its length still carries the count of those held back before it.
TEST(UserLinesTest, ACutLineKeepsItsCount) {
  const std::string path = "/tmp/" + std::string(3000, 'c');
  userLineThrottle().setInterval(200ms);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) logUserLine(4321, "long", "INFO ", "Long %d %s\n\n", i, path.c_str());
  std::this_thread::sleep_for(250ms);
  logUserLine(4321, "long", "INFO ", "Long 3 %s\n\n", path.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  userLineThrottle().setInterval(1s);
  EXPECT_EQ(countOf(log, "\u2026(3012 bytes) (2 more like it held back since the last)\n\n"), 1) << log;
}

// What root asked for is never held back: five lines of one kind in one second are all
// written, escaped like every other.
TEST(UserLinesTest, RootLinesAreNeverHeldBack) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) logUserLine(kRootAsked, "detected", "INFO ", "root line %d %s\n\n", i, "a\nb");
  const std::string log = testing::internal::GetCapturedStderr();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(countOf(log, "| INFO  | root line " + std::to_string(i) + " a\\nb\n\n"), 1) << log;
}

}  // namespace
